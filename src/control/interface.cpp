#include "src/control/interface.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "common/user_file.h"
#include "kv-client/single_instance.h"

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

std::string server_host(const watchers::config::Config& config) { return kv_client::lock_host(config.client_host()); }

std::string describe_process(std::uint32_t pid) {
    const auto comm = plovik::read_user_file(fmt::format("/proc/{}/comm", pid), 64);
    if (!comm || !*comm) return fmt::format("process {}", pid);
    std::string name = **comm;
    if (name.ends_with('\n')) name.pop_back();
    return fmt::format("process {} ({})", pid, name);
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

std::optional<NamedServer> server_of_bus_name(std::string_view name) {
    if (!name.starts_with(kBusNamePrefix)) return std::nullopt;
    name.remove_prefix(kBusNamePrefix.size());
    const auto dot = name.find(".p");
    if (!name.starts_with('h') || dot == std::string_view::npos) return std::nullopt;
    NamedServer server;
    for (std::size_t i = 1; i < dot; ++i) {
        if (name[i] != '_') {
            server.host += name[i];
            continue;
        }
        unsigned byte = 0;
        const char* hex = name.data() + i + 1;
        if (i + 2 >= dot || std::from_chars(hex, hex + 2, byte, 16) != std::from_chars_result{hex + 2, std::errc()}) {
            return std::nullopt;
        }
        server.host += static_cast<char>(byte);
        i += 2;
    }
    const char* digits = name.data() + dot + 2;
    const char* end = name.data() + name.size();
    if (std::from_chars(digits, end, server.port) != std::from_chars_result{end, std::errc()} || digits == end) {
        return std::nullopt;
    }
    return server;
}

std::optional<Clock::time_point> clock_time(long long unix_seconds) {
    using Seconds = std::chrono::seconds;
    if (unix_seconds > std::chrono::duration_cast<Seconds>(Clock::duration::max()).count() ||
        unix_seconds < std::chrono::duration_cast<Seconds>(Clock::duration::min()).count()) {
        return std::nullopt;
    }
    return Clock::time_point(Seconds(unix_seconds));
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
    std::strftime(text, sizeof text, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string until_text(const std::optional<Clock::time_point>& until) {
    return until ? "until " + local_time_text(*until) : "until resumed";
}

}  // namespace plovik::control
