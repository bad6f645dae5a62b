#include "src/control/interface.h"

#include <ctime>

#include <fmt/format.h>

namespace plovik::control {

using Clock = std::chrono::system_clock;

std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
            out += c;
        } else {
            out += fmt::format("_{:02x}", u);
        }
    }
    return out;
}

std::string bus_name(std::string_view host, std::uint16_t port) {
    std::string name = fmt::format("com._q7x9.Plovik.Agent.h{}.p{}", escaped(host), port);
    // A bus name has at most 255 characters: a very long host is named by its hash.
    if (name.size() > 255) {
        std::uint64_t hash = 14695981039346656037ull;
        for (const char c : host) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        name = fmt::format("com._q7x9.Plovik.Agent.x{:016x}.p{}", hash, port);
    }
    return name;
}

std::string local_time_text(Clock::time_point at) {
    const std::time_t t = Clock::to_time_t(at);
    const std::time_t now = Clock::to_time_t(Clock::now());
    std::tm tm{};
    std::tm today{};
    localtime_r(&t, &tm);
    localtime_r(&now, &today);
    char text[32];
    const bool same_day = tm.tm_year == today.tm_year && tm.tm_yday == today.tm_yday;
    std::strftime(text, sizeof text, same_day ? "%H:%M" : "%Y-%m-%d %H:%M", &tm);
    return text;
}

std::string until_text(const std::optional<Clock::time_point>& until) {
    return until ? "until " + local_time_text(*until) : "until resumed";
}

}  // namespace plovik::control
