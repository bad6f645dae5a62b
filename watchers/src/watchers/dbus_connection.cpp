#include "watchers/src/watchers/dbus_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <systemd/sd-bus.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/callback_operation.h"
#include "common/log.h"

namespace watchers::dbus_connection {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers::dbus_connection");
    return logger;
}

using Reply = plovik::Result<sdbus::MethodReply>;

// The sd-bus message under the library's wrapper, for what the wrapper of
// sdbus-c++ 1.2 leaves out (a pointer to a protected member may be formed in
// a derived class and used on any message).
struct RawMessage : sdbus::Message {
    static sd_bus_message* of(const sdbus::Message& message) {
        return static_cast<sd_bus_message*>(message.*(&RawMessage::msg_));
    }
};

}  // namespace

void no_auto_start(sdbus::MethodCall& call) {
    const int error = sd_bus_message_set_auto_start(RawMessage::of(call), 0);
    if (error < 0) {
        throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "Could not mark the call: " + plovik::errno_text(-error));
    }
}

std::string signature(const sdbus::Message& message) {
    const char* text = sd_bus_message_get_signature(RawMessage::of(message), 1);
    return text == nullptr ? std::string() : std::string(text);
}

std::optional<plovik::Error> check_signature(const sdbus::Message& message, std::string_view expected) {
    const std::string got = signature(message);
    if (got == expected) return std::nullopt;
    return plovik::Error(fmt::format("the signature \"{}\" instead of \"{}\"", got, expected));
}

plovik::Error from_sdbus(const sdbus::Error& error) {
    const std::string& message = error.getMessage().empty() ? error.getName() : error.getMessage();
    return plovik::Error::with_debug(message, error.getName() + ": " + error.getMessage());
}

bool names_a_peer_not_on_the_bus(const plovik::Error& error) {
    const auto& debug = error.debug_form();
    if (!debug) return false;
    return debug->starts_with("org.freedesktop.DBus.Error.ServiceUnknown: ") ||
           debug->starts_with("org.freedesktop.DBus.Error.NameHasNoOwner: ");
}

// The state the loop's handlers reach through a weak pointer, so that a handler
// that runs after the connection is gone finds nothing and does nothing.
struct Connection::Driver : std::enable_shared_from_this<Driver> {
    Driver(asio::any_io_executor executor, std::unique_ptr<sdbus::IConnection> connection)
        : bus(std::move(connection)), descriptor(executor), timer(executor) {}

    std::unique_ptr<sdbus::IConnection> bus;
    // A duplicate of the bus's socket: the library may close its own when the
    // peer goes away, and the loop must never watch a number reused elsewhere.
    asio::posix::stream_descriptor descriptor;
    asio::steady_timer timer;
    bool reading = false;
    bool writing = false;
    bool broken = false;

    // Handles whatever the bus has ready, then waits for what it asks next.
    void pump() {
        if (broken) return;
        try {
            while (bus->processPendingRequest()) {
            }
            const auto poll = bus->getEventLoopPollData();
            if (poll.events & POLLIN) wait(asio::posix::descriptor_base::wait_read, &Driver::reading);
            if (poll.events & POLLOUT) wait(asio::posix::descriptor_base::wait_write, &Driver::writing);
            if (const auto timeout = poll.getRelativeTimeout()) {
                timer.expires_after(*timeout);
                timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
                    if (ec) return;
                    if (auto self = weak.lock()) self->pump();
                });
            } else {
                timer.cancel();
            }
        } catch (const sdbus::Error& e) {
            // The peer closed the connection (or the bus went away): calls now
            // fail at once with the library's error, and the loop stops
            // watching a socket that would stay readable forever.
            broken = true;
            boost::system::error_code ignored;
            descriptor.close(ignored);
            timer.cancel();
            log().error("The D-Bus connection was lost: {}", from_sdbus(e).message());
        }
    }

    void wait(asio::posix::descriptor_base::wait_type type, bool Driver::*pending) {
        if (this->*pending) return;
        this->*pending = true;
        descriptor.async_wait(type, [weak = weak_from_this(), pending](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self) return;
            self.get()->*pending = false;
            if (!ec) self->pump();
        });
    }
};

Connection::Connection(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {}

Connection::~Connection() {
    boost::system::error_code ignored;
    driver_->descriptor.close(ignored);
    driver_->timer.cancel();
}

plovik::Result<std::unique_ptr<Connection>> Connection::open_session(asio::any_io_executor executor) {
    return open(std::move(executor), &sdbus::createSessionBusConnection, "session");
}

plovik::Result<std::unique_ptr<Connection>> Connection::open_system(asio::any_io_executor executor) {
    return open(std::move(executor), &sdbus::createSystemBusConnection, "system");
}

plovik::Result<std::unique_ptr<Connection>> Connection::open(asio::any_io_executor executor,
                                                             std::unique_ptr<sdbus::IConnection> (*create)(),
                                                             const char* which) {
    const auto failed = fmt::format("Failed to connect to the {} bus", which);
    std::unique_ptr<sdbus::IConnection> bus;
    int fd = -1;
    try {
        bus = create();
        fd = bus->getEventLoopPollData().fd;
    } catch (const sdbus::Error& e) {
        return std::unexpected(from_sdbus(e).context(failed));
    }
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return plovik::fail(plovik::Error(plovik::errno_text(errno)).context(failed));
    auto driver = std::make_shared<Driver>(executor, std::move(bus));
    driver->descriptor.assign(own);
    driver->pump();
    return std::unique_ptr<Connection>(new Connection(std::move(driver)));
}

sdbus::IConnection& Connection::bus() { return *driver_->bus; }

void Connection::flush() { driver_->pump(); }

bool Connection::is_broken() const { return driver_->broken; }

plovik::Result<std::unique_ptr<sdbus::IProxy>> Connection::proxy(std::string destination, std::string object_path) {
    try {
        return sdbus::createProxy(*driver_->bus, std::move(destination), std::move(object_path));
    } catch (const sdbus::Error& e) {
        return std::unexpected(from_sdbus(e));
    }
}

asio::awaitable<Reply> Connection::call(sdbus::IProxy& proxy, sdbus::MethodCall message,
                                        std::chrono::microseconds timeout) {
    co_return co_await plovik::async_callback<Reply>([&](plovik::Completion<Reply> done) -> plovik::Canceller<Reply> {
        sdbus::PendingAsyncCall call;
        try {
            no_auto_start(message);
            call = proxy.callMethod(
                message,
                [done](sdbus::MethodReply& reply, const sdbus::Error* error) {
                    if (error != nullptr) {
                        done(std::unexpected(from_sdbus(*error)));
                    } else {
                        done(std::move(reply));
                    }
                },
                static_cast<std::uint64_t>(timeout.count()));
        } catch (const sdbus::Error& e) {
            done(std::unexpected(from_sdbus(e)));
            return {};
        }
        driver_->pump();
        return [call]() mutable -> Reply {
            call.cancel();
            return plovik::fail("D-Bus call cancelled");
        };
    });
}

plovik::Status listen(sdbus::IProxy& proxy, std::vector<SignalHandler> handlers) {
    try {
        for (auto& handler : handlers) {
            proxy.registerSignalHandler(handler.interface, handler.name, std::move(handler.handle));
        }
        proxy.finishRegistration();
    } catch (const sdbus::Error& e) {
        return std::unexpected(from_sdbus(e));
    }
    return {};
}

plovik::Result<std::unique_ptr<sdbus::IProxy>> on_owner_changed(Connection& bus, const std::string& name,
                                                                 std::function<void(bool has_owner)> changed) {
    auto proxy = bus.proxy("org.freedesktop.DBus", "/org/freedesktop/DBus");
    if (!proxy) return proxy;
    auto listening = listen(**proxy, {{"org.freedesktop.DBus", "NameOwnerChanged",
                                       [name, changed = std::move(changed)](sdbus::Signal& signal) {
                                           std::string which, old_owner, new_owner;
                                           try {
                                               signal >> which >> old_owner >> new_owner;
                                           } catch (const sdbus::Error&) {
                                               return;
                                           }
                                           if (which == name) changed(!new_owner.empty());
                                       }}});
    if (!listening) return std::unexpected(std::move(listening.error()));
    return proxy;
}

plovik::Result<std::unique_ptr<sdbus::IProxy>> on_owner_lost(Connection& bus, const std::string& name,
                                                              std::function<void()> lost) {
    return on_owner_changed(bus, name, [lost = std::move(lost)](bool has_owner) {
        if (!has_owner) lost();
    });
}

SignalHandler on_properties_changed(std::string interface, std::function<void(const Properties&)> handle) {
    return {"org.freedesktop.DBus.Properties", "PropertiesChanged",
            [interface, handle = std::move(handle)](sdbus::Signal& signal) {
                if (auto error = check_signature(signal, "sa{sv}as")) {
                    log().debug("Ignoring a malformed PropertiesChanged: {}", error->message());
                    return;
                }
                try {
                    std::string changed_interface;
                    Properties changed;
                    signal >> changed_interface >> changed;
                    if (changed_interface == interface) handle(changed);
                } catch (const sdbus::Error& e) {
                    log().debug("Ignoring a malformed PropertiesChanged: {}", from_sdbus(e).message());
                }
            }};
}

}  // namespace watchers::dbus_connection
