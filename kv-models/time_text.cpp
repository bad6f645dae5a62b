#include "kv-models/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace kv_models {
namespace {

struct Split {
    std::tm tm{};
    long long nanos = 0;
};

Split split(Timestamp time) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(time);
    Split s;
    s.nanos = (time - secs).count();
    const std::time_t t = secs.time_since_epoch().count();
    gmtime_r(&t, &s.tm);
    return s;
}

}  // namespace

std::string rfc3339(Timestamp time) {
    const Split s = split(time);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                                   s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
    if (s.nanos != 0) {
        if (s.nanos % 1000000 == 0) {
            text += fmt::format(".{:03}", s.nanos / 1000000);
        } else if (s.nanos % 1000 == 0) {
            text += fmt::format(".{:06}", s.nanos / 1000);
        } else {
            text += fmt::format(".{:09}", s.nanos);
        }
    }
    text += 'Z';
    return text;
}

std::string utc_seconds_text(Timestamp time) {
    const Split s = split(time);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                       s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

}  // namespace kv_models
