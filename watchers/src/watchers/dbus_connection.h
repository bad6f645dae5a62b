#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "common/error.h"

namespace watchers::dbus_connection {

namespace asio = boost::asio;

// A library error as an error value: the D-Bus error's message (its name when
// the message is empty), with "name: message" as the debug form.
plovik::Error from_sdbus(const sdbus::Error& error);

// Whether a call failed because nobody owns its destination name: the peer
// has left the bus, or was never on it.
bool names_a_peer_not_on_the_bus(const plovik::Error& error);

// A bus connection driven by the Asio loop: its descriptor and its timeout are
// waited on with the loop, so calls never block the thread and nothing else
// needs one. Owned by one watcher; closes the connection when destroyed.
class Connection {
public:
    // The session bus of DBUS_SESSION_BUS_ADDRESS (or the user's default bus).
    static plovik::Result<std::unique_ptr<Connection>> open_session(asio::any_io_executor executor);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A proxy for calls on this connection. It must not outlive the connection.
    plovik::Result<std::unique_ptr<sdbus::IProxy>> proxy(std::string destination, std::string object_path);

    // Sends the call and waits for its reply on the loop. A D-Bus error reply
    // becomes an Error (see from_sdbus). Cancelling the awaiting coroutine
    // cancels the pending call. A zero timeout means the bus's default.
    asio::awaitable<plovik::Result<sdbus::MethodReply>> call(sdbus::IProxy& proxy, sdbus::MethodCall message,
                                                             std::chrono::microseconds timeout = {});

    // Builds the call from its arguments and awaits it as call() does.
    template <class... Args>
    asio::awaitable<plovik::Result<sdbus::MethodReply>> call_method(sdbus::IProxy& proxy, std::string interface,
                                                                    std::string method, Args... args) {
        auto message = make_call(proxy, interface, method, args...);
        if (!message) co_return std::unexpected(std::move(message.error()));
        co_return co_await call(proxy, std::move(*message));
    }

    sdbus::IConnection& bus();

    // Writes out what was queued outside a call (a reply sent later, from a
    // task of its own).
    void flush();

    // Whether the connection was lost (the bus went away): nothing sent on it
    // is answered any more, and nothing from the bus arrives.
    bool is_broken() const;

private:
    struct Driver;
    explicit Connection(std::shared_ptr<Driver> driver);

    template <class... Args>
    static plovik::Result<sdbus::MethodCall> make_call(sdbus::IProxy& proxy, const std::string& interface,
                                                       const std::string& method, const Args&... args) {
        try {
            auto message = proxy.createMethodCall(interface, method);
            ((message << args), ...);
            return message;
        } catch (const sdbus::Error& e) {
            return std::unexpected(from_sdbus(e));
        }
    }

    std::shared_ptr<Driver> driver_;
};

// The reply's first value, read as T; a reply of another type is an error.
template <class T>
plovik::Result<T> read_reply(sdbus::MethodReply& reply) {
    try {
        T value{};
        reply >> value;
        return value;
    } catch (const sdbus::Error& e) {
        return std::unexpected(from_sdbus(e));
    }
}

}  // namespace watchers::dbus_connection
