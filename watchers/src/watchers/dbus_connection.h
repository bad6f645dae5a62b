#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Marks the call so that the bus never starts a service to answer it:
// asking whether a peer is there must not put it there.
void no_auto_start(sdbus::MethodCall& call);

// The whole body's D-Bus signature ("b", "sa{sv}as", "" for no arguments).
std::string signature(const sdbus::Message& message);

// A bus connection driven by the Asio loop: its descriptor and its timeout are
// waited on with the loop, so calls never block the thread and nothing else
// needs one. Owned by one watcher; closes the connection when destroyed.
class Connection {
public:
    // The session bus of DBUS_SESSION_BUS_ADDRESS (or the user's default bus).
    static plovik::Result<std::unique_ptr<Connection>> open_session(asio::any_io_executor executor);
    // The system bus of DBUS_SYSTEM_BUS_ADDRESS (or the machine's default bus).
    static plovik::Result<std::unique_ptr<Connection>> open_system(asio::any_io_executor executor);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A proxy for calls on this connection. It must not outlive the connection.
    plovik::Result<std::unique_ptr<sdbus::IProxy>> proxy(std::string destination, std::string object_path);

    // Sends the call (never starting a service for it, see no_auto_start)
    // and waits for its reply on the loop. A D-Bus error reply
    // becomes an Error (see from_sdbus). Cancelling the awaiting coroutine
    // cancels the pending call. A zero timeout means the bus's default.
    asio::awaitable<plovik::Result<sdbus::MethodReply>> call(sdbus::IProxy& proxy, sdbus::MethodCall message,
                                                             std::chrono::microseconds timeout = {});

    // Builds the call from its arguments and awaits it as call() does.
    template <class... Args>
    asio::awaitable<plovik::Result<sdbus::MethodReply>> call_method(sdbus::IProxy& proxy, std::string interface,
                                                                    std::string method, Args... args) {
        co_return co_await call_method_within({}, proxy, std::move(interface), std::move(method), std::move(args)...);
    }
    template <class... Args>
    asio::awaitable<plovik::Result<sdbus::MethodReply>> call_method_within(std::chrono::microseconds timeout,
                                                                           sdbus::IProxy& proxy, std::string interface,
                                                                           std::string method, Args... args) {
        auto message = make_call(proxy, interface, method, args...);
        if (!message) co_return std::unexpected(std::move(message.error()));
        co_return co_await call(proxy, std::move(*message), timeout);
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
    static plovik::Result<std::unique_ptr<Connection>> open(asio::any_io_executor executor,
                                                            std::unique_ptr<sdbus::IConnection> (*create)(),
                                                            const char* which);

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

// An error naming both signatures when the message's is not the expected one.
std::optional<plovik::Error> check_signature(const sdbus::Message& message, std::string_view expected);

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

// One signal of the proxy's destination and what to do with it.
struct SignalHandler {
    std::string interface;
    std::string name;
    std::function<void(sdbus::Signal&)> handle;
};

// Registers the handlers with the bus (a match per signal, sender included,
// so that nobody but the destination's owner reaches them). Once per proxy.
// The handlers run on the loop when the connection is pumped.
plovik::Status listen(sdbus::IProxy& proxy, std::vector<SignalHandler> handlers);

// Calls `changed` with whether the name has an owner each time it changes
// hands: a peer that starts, ends or crashes. The proxy returned holds the
// subscription.
plovik::Result<std::unique_ptr<sdbus::IProxy>> on_owner_changed(Connection& bus, const std::string& name,
                                                                 std::function<void(bool has_owner)> changed);

// Calls `lost` when the owner of the name leaves the bus (it ended or
// crashed), so that what it last said is not kept for ever.
plovik::Result<std::unique_ptr<sdbus::IProxy>> on_owner_lost(Connection& bus, const std::string& name,
                                                              std::function<void()> lost);

using Properties = std::map<std::string, sdbus::Variant>;

// org.freedesktop.DBus.Properties.PropertiesChanged of one interface: the
// changed values (invalidated ones carry no value and are left out). One of
// another signature is ignored with a debug line.
SignalHandler on_properties_changed(std::string interface, std::function<void(const Properties&)> handle);

// A value inside a variant, as T; another type is an error.
template <class T>
plovik::Result<T> from_variant(const sdbus::Variant& variant) {
    try {
        return variant.get<T>();
    } catch (const sdbus::Error& e) {
        return std::unexpected(from_sdbus(e));
    }
}

// The reply's one value, read as T; a reply with another signature (more
// values, or another type) is an error.
template <class T>
plovik::Result<T> read_only_reply(sdbus::MethodReply& reply) {
    if (auto error = check_signature(reply, sdbus::signature_of<T>::str())) {
        return std::unexpected(plovik::Error("A reply with " + error->message()));
    }
    return read_reply<T>(reply);
}

// org.freedesktop.DBus.Properties.Get, awaited; the value as T.
template <class T>
asio::awaitable<plovik::Result<T>> get_property(Connection& bus, sdbus::IProxy& proxy, std::string interface,
                                                std::string name, std::chrono::microseconds timeout = {}) {
    auto reply = co_await bus.call_method_within(timeout, proxy, "org.freedesktop.DBus.Properties", "Get",
                                                 std::move(interface), std::move(name));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto variant = read_only_reply<sdbus::Variant>(*reply);
    if (!variant) co_return std::unexpected(std::move(variant.error()));
    co_return from_variant<T>(*variant);
}

}  // namespace watchers::dbus_connection
