#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace plovik::session_end {

namespace asio = boost::asio;

// How long a display server may be away before its session counts as ended
// (a compositor or X server that restarts is back well within it).
inline constexpr std::chrono::seconds kGraceTime{60};

// Returns, with a line saying why, once the display server that answered
// when the agent started is unreachable and logind says the session of this
// process has ended, or, when logind cannot say, once the display has been
// unreachable for the grace time. Never returns when none answered at start.
asio::awaitable<std::string> display_gone();

}  // namespace plovik::session_end
