#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "watchers/src/config/defaults.h"
#include "watchers/src/config/filters.h"

namespace watchers::config {

// The resolved settings of the whole program, built once at start.
struct Config {
    std::string host = defaults::host();
    std::uint16_t port = defaults::port;
    std::optional<std::string> api_key;
    // HTTPS to the server, its certificate checked against the system's
    // trust store or the CA file.
    bool https = false;
    std::optional<std::string> ca_file;
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(defaults::idle_timeout_seconds);
    std::chrono::nanoseconds poll_time_idle = std::chrono::seconds(defaults::poll_time_idle_seconds);
    std::chrono::nanoseconds poll_time_window = std::chrono::seconds(defaults::poll_time_window_seconds);
    std::vector<Filter> filters;
    bool no_server = false;
    // Keep the heartbeats the server cannot take on disk and deliver them later.
    bool spool = true;
    std::uint32_t spool_max_mib = 64;
    // Presence from the session's signals besides input: a locked or
    // background session is away, an application's idle inhibitor is present.
    bool away_when_locked = true;
    bool present_while_inhibited = true;
    bool away_while_asleep = true;  // from logind's PrepareForSleep
    // Only list the watchers that can run here, then exit.
    bool list_watchers = false;

    // The host the server client connects to: a dotted IPv4 address whose
    // first octet is 0 (0.0.0.0) becomes 127.0.0.1.
    std::string client_host() const;
};

}  // namespace watchers::config
