#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "watchers/src/watchers/dbus_connection.h"
#include "watchers/src/watchers/dbus_flag.h"

namespace watchers::freedesktop_power_inhibit {

namespace asio = boost::asio;

// Whether an application holds an inhibitor with the desktop's power manager (KDE, XFCE and others): a
// video playing, a presentation.
asio::awaitable<plovik::Result<std::unique_ptr<dbus_flag::Flag>>> follow(dbus_connection::Connection& session_bus,
                                                                 std::function<void()> changed = {});

}  // namespace watchers::freedesktop_power_inhibit
