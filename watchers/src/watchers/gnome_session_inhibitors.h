#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "kv-models/time_text.h"
#include "watchers/src/watchers/dbus_connection.h"

namespace watchers::gnome_session_inhibitors {

namespace asio = boost::asio;
using kv_models::Timestamp;

// Whether an application holds an idle inhibitor with GNOME's session
// manager (a video playing, a presentation): the idle flag of its
// InhibitedActions, followed through its change signal.
class Inhibitors {
public:
    // `changed` is called at each change the session manager announces, when it is heard.
    static asio::awaitable<plovik::Result<std::unique_ptr<Inhibitors>>> follow(
        dbus_connection::Connection& session_bus, std::function<void()> changed = {});

    bool idle_inhibited() const { return state_->inhibited; }
    Timestamp since() const { return state_->since; }

    struct State {
        bool inhibited = false;
        Timestamp since;
        std::function<void()> changed;
    };

private:
    Inhibitors(std::shared_ptr<State> state, std::unique_ptr<sdbus::IProxy> proxy, std::unique_ptr<sdbus::IProxy> owner)
        : state_(std::move(state)), proxy_(std::move(proxy)), owner_(std::move(owner)) {}

    std::shared_ptr<State> state_;
    // After state_: their handlers go first.
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::unique_ptr<sdbus::IProxy> owner_;
};

}  // namespace watchers::gnome_session_inhibitors
