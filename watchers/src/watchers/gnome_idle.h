#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "watchers/src/watchers.h"
#include "watchers/src/watchers/dbus_connection.h"
#include "watchers/src/watchers/display_link.h"
#include "watchers/src/watchers/idle.h"

namespace watchers::gnome_idle {

class IdleWatcher final : public Watcher {
public:
    // Connects to the session bus and asks Mutter's idle monitor once; in a
    // GNOME Wayland session Mutter gets three chances to come up.
    static asio::awaitable<plovik::Result<std::unique_ptr<IdleWatcher>>> create(std::shared_ptr<ReportClient> client);

    asio::awaitable<plovik::Status> run_iteration(std::shared_ptr<ReportClient> client) override;
    const display_link::Link* link() const override { return &link_; }

    // Whole seconds since the last input, from "GetIdletime".
    asio::awaitable<plovik::Result<std::uint32_t>> seconds_since_input();

private:
    IdleWatcher(std::unique_ptr<dbus_connection::Connection> connection, std::unique_ptr<sdbus::IProxy> proxy,
                idle::Tracker idle_state);
    static asio::awaitable<plovik::Result<std::unique_ptr<IdleWatcher>>> load(std::chrono::nanoseconds idle_timeout);

    std::unique_ptr<dbus_connection::Connection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;  // after connection_: goes first
    idle::Tracker idle_state_;
    // Mutter is the display server: up while it answers, down while it is
    // off the bus.
    display_link::Link link_{display_link::session_display()};
};

}  // namespace watchers::gnome_idle
