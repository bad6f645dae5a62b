#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "kv-models/time_text.h"
#include "watchers/src/watchers/dbus_connection.h"

namespace watchers::logind_session {

namespace asio = boost::asio;
using kv_models::Timestamp;

// The login session of this process as logind keeps it on the system bus:
// whether it is locked and whether it is the one in front of its seat.
class Session {
public:
    // Finds the session (XDG_SESSION_ID, else the one of this process), reads
    // its state and follows its changes; an error when there is none.
    // `changed` is called at each change logind announces, when it is heard.
    static asio::awaitable<plovik::Result<std::unique_ptr<Session>>> open(dbus_connection::Connection& system_bus,
                                                                        std::function<void()> changed = {});

    bool locked() const { return state_->locked; }
    Timestamp locked_since() const { return state_->locked_since; }
    bool active() const { return state_->active; }
    Timestamp active_since() const { return state_->active_since; }

    struct State {
        bool locked = false;
        Timestamp locked_since;
        bool active = true;
        Timestamp active_since;
        std::function<void()> changed;
    };

private:
    Session(std::shared_ptr<State> state, std::unique_ptr<sdbus::IProxy> proxy, std::unique_ptr<sdbus::IProxy> owner)
        : state_(std::move(state)), proxy_(std::move(proxy)), owner_(std::move(owner)) {}

    std::shared_ptr<State> state_;
    // After state_: their handlers go first.
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::unique_ptr<sdbus::IProxy> owner_;
};

// The session of this process (XDG_SESSION_ID, else the one of its pid), as
// open() finds it: its object path.
asio::awaitable<plovik::Result<sdbus::ObjectPath>> find(dbus_connection::Connection& system_bus);

// Whether the session at the path has ended: logind says it is closing (its
// leader has gone, as at a log-out) or knows it no longer. An error when
// logind cannot tell (not on the bus, or not answering).
asio::awaitable<plovik::Result<bool>> ended(dbus_connection::Connection& system_bus, const sdbus::ObjectPath& path);

}  // namespace watchers::logind_session
