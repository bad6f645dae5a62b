#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plovik::control {

// What the running agent and the commands share: where the agent is found
// on the session bus (com._q7x9.Plovik.Agent.xml in this folder) and how
// its times are shown to the user.

inline constexpr std::string_view kObjectPath = "/com/_q7x9/Plovik/Agent";
inline constexpr std::string_view kInterface = "com._q7x9.Plovik.Agent";

// The well-known name of the agent that reports to this server, so that
// agents for two servers run side by side.
std::string bus_name(std::string_view host, std::uint16_t port);

// Letters and digits as they are, anything else as "_" and two hex digits:
// a valid bus-name element, and two hosts never share one.
std::string escaped(std::string_view text);

// "14:00" today, "2027-01-02 14:00" on another day, in local time.
std::string local_time_text(std::chrono::system_clock::time_point at);

// "until 14:00", or "until resumed" for a pause without an end.
std::string until_text(const std::optional<std::chrono::system_clock::time_point>& until);

}  // namespace plovik::control
