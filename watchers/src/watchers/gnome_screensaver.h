#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "watchers/src/watchers/dbus_connection.h"
#include "watchers/src/watchers/dbus_flag.h"

namespace watchers::gnome_screensaver {

namespace asio = boost::asio;

// Whether GNOME Shell's screen shield is up (the session is locked).
asio::awaitable<plovik::Result<std::unique_ptr<dbus_flag::Flag>>> follow(dbus_connection::Connection& session_bus,
                                                                 std::function<void()> changed = {});

}  // namespace watchers::gnome_screensaver
