#pragma once

#include <cstdint>
#include <string>

// The settings when neither the command line nor the configuration file gives
// them: the template, the help text and the records all take them from here.
namespace watchers::config::defaults {

inline constexpr std::uint16_t port = 5600;
inline std::string host() { return "127.0.0.1"; }
inline constexpr std::uint32_t idle_timeout_seconds = 180;
inline constexpr std::uint32_t poll_time_idle_seconds = 5;
inline constexpr std::uint32_t poll_time_window_seconds = 1;

}  // namespace watchers::config::defaults
