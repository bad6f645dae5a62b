#include "kv-models/time_text.h"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace kv_models {
namespace {

struct Split {
    std::tm tm{};
    long long nanos = 0;
};

// The calendar by arithmetic rather than gmtime_r, which costs more than the
// rest of the time stamp; UTC has no leap seconds to look up.
Split split(Timestamp time) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(time);
    const auto day = floor<days>(secs);
    const year_month_day date{day};
    const hh_mm_ss clock{secs - day};
    Split s;
    s.nanos = (time - secs).count();
    s.tm.tm_year = static_cast<int>(date.year()) - 1900;
    s.tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    s.tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    s.tm.tm_hour = static_cast<int>(clock.hours().count());
    s.tm.tm_min = static_cast<int>(clock.minutes().count());
    s.tm.tm_sec = static_cast<int>(clock.seconds().count());
    return s;
}

}  // namespace

// Digits written by hand: fmt's parsing of the pattern cost more than the
// rest of a heartbeat's body, once per event.
void put_digits(char* out, long long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

void append_rfc3339(std::string& out, Timestamp time) {
    const Split s = split(time);
    const long long year = s.tm.tm_year + 1900LL;
    char buffer[32] = "0000-00-00T00:00:00";
    std::size_t length = 0;
    if (year < 0 || year > 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, s.tm.tm_mon + 1,
                       s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
    } else {
        put_digits(buffer, year, 4);
        put_digits(buffer + 5, s.tm.tm_mon + 1, 2);
        put_digits(buffer + 8, s.tm.tm_mday, 2);
        put_digits(buffer + 11, s.tm.tm_hour, 2);
        put_digits(buffer + 14, s.tm.tm_min, 2);
        put_digits(buffer + 17, s.tm.tm_sec, 2);
        length = 19;
    }
    if (s.nanos != 0) {
        buffer[length++] = '.';
        if (s.nanos % 1000000 == 0) {
            put_digits(buffer + length, s.nanos / 1000000, 3);
            length += 3;
        } else if (s.nanos % 1000 == 0) {
            put_digits(buffer + length, s.nanos / 1000, 6);
            length += 6;
        } else {
            put_digits(buffer + length, s.nanos, 9);
            length += 9;
        }
    }
    buffer[length++] = 'Z';
    out.append(buffer, length);
}

std::string rfc3339(Timestamp time) {
    std::string text;
    append_rfc3339(text, time);
    return text;
}

std::string utc_seconds_text(Timestamp time) {
    const Split s = split(time);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                       s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

}  // namespace kv_models
