#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace watchers {
class ReportClient;
}

namespace plovik::session_end {

namespace asio = boost::asio;

// How long a display server may be away before its session counts as ended
// (a compositor or X server that restarts is back well within it).
inline constexpr std::chrono::seconds kGraceTime{60};

// Returns, with a line saying why, once the display connections of the
// watchers say the display server is gone (one of them found broken, none
// working) and logind says the session of this process has ended, or, when
// logind cannot say, once the display has been gone for the grace time
// without a break. Makes no connection to the display of its own, and
// wakes only while it is gone; never returns while no watcher holds a
// display connection.
asio::awaitable<std::string> display_gone(watchers::ReportClient& client);

}  // namespace plovik::session_end
