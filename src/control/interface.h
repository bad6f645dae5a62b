#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "watchers/src/config/config.h"

namespace plovik::control {

// What the running agent and the commands share: where the agent is found
// on the session bus (com._q7x9.Plovik.Agent.xml in this folder) and how
// its times are shown to the user.

inline constexpr std::string_view kObjectPath = "/com/_q7x9/Plovik/Agent";
inline constexpr std::string_view kInterface = "com._q7x9.Plovik.Agent";

// The well-known name of the agent that reports to this server, so that
// agents for two servers run side by side.
std::string bus_name(std::string_view host, std::uint16_t port);

// The host an agent for these settings is known by, on the bus and in its
// lock: loopback spellings of one server are one host.
std::string server_host(const watchers::config::Config& config);

// "process 1234 (its command name)", as far as it can be read.
std::string describe_process(std::uint32_t pid);

// The agent's server from its bus name, as "host:port"; nothing for a name
// of another form, or one whose host is hashed.
struct NamedServer {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<NamedServer> server_of_bus_name(std::string_view name);

// The first part of every agent's name.
inline constexpr std::string_view kBusNamePrefix = "com._q7x9.Plovik.Agent.";

// Unix seconds as a time of the clock; nothing past what it holds (it counts
// nanoseconds: past the year 2262 it would overflow).
std::optional<std::chrono::system_clock::time_point> clock_time(long long unix_seconds);

// Letters and digits as they are, anything else as "_" and two hex digits:
// a valid bus-name element, and two hosts never share one.
std::string escaped(std::string_view text);

// "14:00:05" today, "2027-01-02 14:00:05" on another day, in local time.
std::string local_time_text(std::chrono::system_clock::time_point at);

// "until 14:00:05", or "until resumed" for a pause without an end.
std::string until_text(const std::optional<std::chrono::system_clock::time_point>& until);

}  // namespace plovik::control
