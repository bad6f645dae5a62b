#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "watchers/src/config/config.h"

namespace plovik::control {

namespace asio = boost::asio;

// "90s", "30m", "1h", "1h30m": a positive span of whole seconds.
plovik::Result<std::chrono::seconds> parse_duration(std::string_view text);

// The user's commands to a running agent.
struct Command {
    enum class Kind { None, Status, Pause, Resume };
    Kind kind = Kind::None;
    bool json = false;
    std::optional<std::string> duration;  // of a pause; none: until resumed
    // The configuration file cannot be read and the command line names no
    // server: the one agent that runs is meant.
    bool find_server = false;
};

// Exit statuses: 0 done, 3 no agent runs for the server, 2 a usage error
// (several agents run and none is named), 1 any other failure.
asio::awaitable<int> run_command(const Command& command, const watchers::config::Config& settings);

}  // namespace plovik::control
