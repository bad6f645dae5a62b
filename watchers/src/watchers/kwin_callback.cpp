#include "watchers/src/watchers/kwin_callback.h"

#include <cstdint>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "common/log.h"
#include "watchers/src/watchers/dbus_connection.h"

namespace watchers::kwin_window {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers::kwin_window");
    return logger;
}

namespace {

constexpr std::string_view kNotifyMethod = "NotifyActiveWindow";
constexpr std::string_view kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// The unique name that owns a bus name, or "" when nobody does.
std::string current_owner(sdbus::IConnection& bus, std::string_view name) {
    auto proxy = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string owner;
    try {
        auto call = proxy->createMethodCall("org.freedesktop.DBus", "GetNameOwner");
        dbus_connection::no_auto_start(call);
        call << std::string(name);
        auto reply = proxy->callMethod(call);
        reply >> owner;
    } catch (const sdbus::Error& e) {
        if (e.getName() != "org.freedesktop.DBus.Error.NameHasNoOwner") throw;
    }
    return owner;
}

// Takes the name without queueing for it. Another owner means another agent
// is using KWin in this session: its name is left alone, and so is its script.
plovik::Status request_name(sdbus::IConnection& bus, std::string_view name) {
    constexpr std::uint32_t kDoNotQueue = 4;
    constexpr std::uint32_t kPrimaryOwner = 1;
    constexpr std::uint32_t kExists = 3;
    auto proxy = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::uint32_t answer = 0;
    auto call = proxy->createMethodCall("org.freedesktop.DBus", "RequestName");
    dbus_connection::no_auto_start(call);
    call << std::string(name) << kDoNotQueue;
    auto reply = proxy->callMethod(call);
    reply >> answer;
    if (answer == kExists) {
        return plovik::fail(plovik::Error::with_debug(
            fmt::format("Another agent is using KWin in this session (it owns {})", name), std::string(kInUseByAgent)));
    }
    if (answer != kPrimaryOwner) {
        return plovik::fail(fmt::format("The bus answered {} to the request for {}", answer, name));
    }
    return {};
}

// A KWin that leaves takes its windows with it, and a new one starts with
// none: nothing the old one reported is current any more.
asio::awaitable<void> note_owner_change(std::shared_ptr<ActiveWindowSlot> slot, bool arrived) {
    auto locked = co_await slot->lock();
    locked.window().reset();
    locked.presence().on_bus = arrived;
    if (arrived) ++locked.presence().arrivals;
}

}  // namespace

// ---------------------------------------------------------------------------
// The lock shared across the two threads.

SlotLock::Guard& SlotLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void SlotLock::Guard::release() {
    if (lock_ == nullptr) return;
    // Taking the message out hands the lock to the first waiting sender.
    lock_->channel_.try_receive([](boost::system::error_code) {});
    lock_ = nullptr;
}

asio::awaitable<SlotLock::Guard> SlotLock::lock() {
    co_await channel_.async_send(boost::system::error_code(), asio::use_awaitable);
    co_return Guard(this);
}

asio::awaitable<ActiveWindowSlot::Locked> ActiveWindowSlot::lock() {
    auto guard = co_await lock_.lock();
    co_return Locked(std::move(guard), *this);
}

asio::awaitable<void> ActiveWindowInterface::notify_active_window(std::string caption, std::string resource_class,
                                                                  std::string resource_name) {
    log().debug("Active window class: \"{}\", name: \"{}\", caption: \"{}\"", resource_class, resource_name, caption);
    auto locked = co_await active_window_->lock();
    locked.window() = ActiveWindow{std::move(resource_class), std::move(resource_name), std::move(caption)};
}

// ---------------------------------------------------------------------------
// The script.

std::string script_text() {
    static constexpr std::string_view kBody = R"js(
// Every window that has its title signal connected, by internalId.
const connections = {};

function send(client) {
    callDBus(service, path, iface, method,
        "caption" in client ? client.caption : "",
        "resourceClass" in client ? String(client.resourceClass) : "",
        "resourceName" in client ? String(client.resourceName) : "");
}

function handler(client) {
    if (client === null || client === undefined) {
        return;
    }
    if (!(client.internalId in connections)) {
        connections[client.internalId] = true;
        client.captionChanged.connect(function () {
            if (client.active) {
                send(client);
            }
        });
    }
    send(client);
}

// The window already active now is reported too: no activation will name it.
if (workspace.windowActivated) {
    workspace.windowActivated.connect(handler);
    handler(workspace.activeWindow);
} else {
    // KDE before version 6.
    workspace.clientActivated.connect(handler);
    handler(workspace.activeClient);
}
)js";
    return fmt::format("const service = \"{}\";\nconst path = \"{}\";\nconst iface = \"{}\";\nconst method = \"{}\";\n",
                       kCallbackBusName, kCallbackObjectPath, kCallbackInterface, kNotifyMethod) +
           std::string(kBody);
}

// ---------------------------------------------------------------------------
// The callback service: its own thread, loop and connection.

asio::awaitable<plovik::Result<std::unique_ptr<CallbackService>>> CallbackService::start(
    std::shared_ptr<ActiveWindowSlot> slot) {
    auto service = std::unique_ptr<CallbackService>(new CallbackService());
    // The thread sets up its connection and name while the main loop goes on.
    auto status = co_await plovik::async_callback<plovik::Status>(
        [&](plovik::Completion<plovik::Status> ready) -> plovik::Canceller<plovik::Status> {
            try {
                service->thread_ = std::thread(&CallbackService::serve, service.get(), std::move(slot), ready);
            } catch (const std::system_error& e) {
                ready(plovik::fail(e.what()));
            }
            return {};
        });
    if (!status) {
        if (status.error().debug_form() == kInUseByAgent) co_return std::unexpected(std::move(status.error()));
        co_return plovik::fail(fmt::format("Failed to run a DBus interface: {}", status.error().message()));
    }
    co_return service;
}

CallbackService::~CallbackService() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

void CallbackService::serve(std::shared_ptr<ActiveWindowSlot> slot, plovik::Completion<plovik::Status> ready) {
    auto connection = dbus_connection::Connection::open_session(io_.get_executor());
    if (!connection) {
        ready(std::unexpected(std::move(connection.error())));
        return;
    }
    ActiveWindowInterface interface(slot);
    // Only KWin's own connection may report windows: anything else on the
    // bus could forge them otherwise. Its owner is followed as it changes.
    std::string kwin_owner;
    sdbus::Slot owner_changes;
    std::unique_ptr<sdbus::IObject> object;
    try {
        sdbus::IConnection& bus = (*connection)->bus();
        owner_changes =
            bus.addMatch(fmt::format("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                     "member='NameOwnerChanged',arg0='{}'",
                                     kKWinBusName),
                         [this, &kwin_owner, &slot](sdbus::Message& signal) {
                             try {
                                 std::string name, old_owner, new_owner;
                                 signal >> name >> old_owner >> new_owner;
                                 kwin_owner = new_owner;
                                 asio::co_spawn(io_, note_owner_change(slot, !new_owner.empty()),
                                                [](std::exception_ptr) {});
                             } catch (const sdbus::Error& e) {
                                 log().warn("Unreadable owner change of {}: {}", kKWinBusName, e.getMessage());
                             }
                         });
        kwin_owner = current_owner(bus, kKWinBusName);
        object = sdbus::createObject(bus, std::string(kCallbackObjectPath));
        object->registerMethod(std::string(kNotifyMethod))
            .onInterface(std::string(kCallbackInterface))
            .withInputParamNames("caption", "resource_class", "resource_name")
            .implementedAs([this, &object, &kwin_owner, &interface](sdbus::Result<>&& result, std::string caption,
                                                                    std::string resource_class,
                                                                    std::string resource_name) {
                const sdbus::Message* call = object->getCurrentlyProcessedMessage();
                if (call == nullptr || kwin_owner.empty() || call->getSender() != kwin_owner) {
                    result.returnError(
                        sdbus::Error(std::string(kAccessDenied), "Only KWin may report the active window"));
                    return;
                }
                asio::co_spawn(io_,
                               interface.notify_active_window(std::move(caption), std::move(resource_class),
                                                              std::move(resource_name)),
                               [result = std::move(result)](std::exception_ptr failure) {
                                   try {
                                       if (failure) {
                                           result.returnError(sdbus::Error("org.freedesktop.DBus.Error.Failed",
                                                                           "The window could not be stored"));
                                       } else {
                                           result.returnResults();
                                       }
                                   } catch (const sdbus::Error& e) {
                                       log().warn("Could not answer KWin: {}", e.getMessage());
                                   }
                               });
            });
        object->finishRegistration();
        // The object is in place before the name appears, so the first
        // call that finds the name finds the object too.
        if (auto taken = request_name(bus, kCallbackBusName); !taken) {
            ready(std::unexpected(std::move(taken.error())));
            return;
        }
    } catch (const sdbus::Error& e) {
        ready(std::unexpected(dbus_connection::from_sdbus(e)));
        return;
    }
    ready({});
    try {
        io_.run();
    } catch (const std::exception& e) {
        log().error("The KWin callback service stopped: {}", e.what());
    }
    // Given back before the connection closes, so that the name is free as
    // soon as the service is gone.
    try {
        (*connection)->bus().releaseName(std::string(kCallbackBusName));
    } catch (const sdbus::Error& e) {
        log().debug("Could not release {}: {}", kCallbackBusName, e.getMessage());
    }
}

}  // namespace watchers::kwin_window
