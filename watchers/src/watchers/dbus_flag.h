#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "kv-models/time_text.h"
#include "watchers/src/watchers/dbus_connection.h"

namespace watchers::dbus_flag {

namespace asio = boost::asio;
using kv_models::Timestamp;

// Where a peer keeps a yes/no state: a method that returns it and a signal
// that carries each new value.
struct Peer {
    const char* destination;
    const char* object_path;
    const char* interface;
    const char* getter;
    const char* signal;
    const char* log_target;
};

// The peer's state as last heard: read once, then kept by its signal, with
// the moment of the latest change (or of the first reading).
class Flag {
public:
    // Reads the state and subscribes to its changes; an error when the peer
    // is not on the bus or does not answer in time (or not with one bool).
    // `changed` is called at each change the peer announces, when it is heard.
    static asio::awaitable<plovik::Result<std::unique_ptr<Flag>>> follow(dbus_connection::Connection& bus,
                                                                         const Peer& peer,
                                                                         std::function<void()> changed = {});

    bool on() const { return state_->on; }
    Timestamp since() const { return state_->since; }

private:
    struct State {
        bool on = false;
        Timestamp since;
        std::function<void()> changed;
    };
    static void set(State& state, bool on);
    Flag(std::shared_ptr<State> state, std::unique_ptr<sdbus::IProxy> proxy, std::unique_ptr<sdbus::IProxy> owner)
        : state_(std::move(state)), proxy_(std::move(proxy)), owner_(std::move(owner)) {}

    std::shared_ptr<State> state_;
    // After state_: their handlers go first.
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::unique_ptr<sdbus::IProxy> owner_;
};

}  // namespace watchers::dbus_flag
