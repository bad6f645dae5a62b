#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "watchers/src/watchers/dbus_connection.h"
#include "watchers/src/watchers/dbus_flag.h"

namespace watchers::freedesktop_screensaver {

namespace asio = boost::asio;

// Whether the desktop's screen saver or locker is active, where the desktop serves the shared screen-
// saver interface (KDE, XFCE and others).
asio::awaitable<plovik::Result<std::unique_ptr<dbus_flag::Flag>>> follow(dbus_connection::Connection& session_bus,
                                                                 std::function<void()> changed = {});

}  // namespace watchers::freedesktop_screensaver
