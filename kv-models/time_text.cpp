#include "kv-models/time_text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>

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
    const auto of_day = static_cast<unsigned>((secs - day).count());  // 0 to 86399
    Split s;
    s.nanos = (time - secs).count();
    s.tm.tm_year = static_cast<int>(date.year()) - 1900;
    s.tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    s.tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    s.tm.tm_hour = static_cast<int>(of_day / 3600);
    s.tm.tm_min = static_cast<int>(of_day / 60 % 60);
    s.tm.tm_sec = static_cast<int>(of_day % 60);
    return s;
}

// "00" to "99": two digits per division, a time stamp has a dozen pairs.
constexpr std::array<char, 200> kPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

void put_digits(char* out, std::uint32_t value, int width) {
    while (width >= 2) {
        width -= 2;
        std::memcpy(out + width, &kPairs[2 * (value % 100)], 2);
        value /= 100;
    }
    if (width == 1) out[0] = static_cast<char>('0' + value % 10);
}

}  // namespace

// Digits written by hand: fmt's parsing of the pattern cost more than the
// rest of a heartbeat's body, once per event. A time stamp in nanoseconds
// spans the years 1677 to 2262, so the year always has four digits.
char* write_rfc3339(char* out, Timestamp time) {
    const Split s = split(time);
    put_digits(out, static_cast<std::uint32_t>(s.tm.tm_year + 1900), 4);
    out[4] = '-';
    put_digits(out + 5, static_cast<std::uint32_t>(s.tm.tm_mon + 1), 2);
    out[7] = '-';
    put_digits(out + 8, static_cast<std::uint32_t>(s.tm.tm_mday), 2);
    out[10] = 'T';
    put_digits(out + 11, static_cast<std::uint32_t>(s.tm.tm_hour), 2);
    out[13] = ':';
    put_digits(out + 14, static_cast<std::uint32_t>(s.tm.tm_min), 2);
    out[16] = ':';
    put_digits(out + 17, static_cast<std::uint32_t>(s.tm.tm_sec), 2);
    out += 19;
    if (const auto nanos = static_cast<std::uint32_t>(s.nanos); nanos != 0) {
        *out++ = '.';
        const int digits = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
        put_digits(out, digits == 3 ? nanos / 1000000 : digits == 6 ? nanos / 1000 : nanos, digits);
        out += digits;
    }
    *out++ = 'Z';
    return out;
}

void append_rfc3339(std::string& out, Timestamp time) {
    char buffer[rfc3339_room];
    out.append(buffer, write_rfc3339(buffer, time));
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
