#include "watchers/src/watchers/kwin_callback.h"

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "common/log.h"
#include "watchers/src/watchers/dbus_connection.h"

namespace watchers::kwin_window {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers::kwin_window");
    return logger;
}

constexpr std::string_view kNotifyMethod = "NotifyActiveWindow";
constexpr std::string_view kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// The unique name that owns a bus name, or "" when nobody does.
std::string current_owner(sdbus::IConnection& bus, std::string_view name) {
    auto proxy = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string owner;
    try {
        proxy->callMethod("GetNameOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(name))
            .storeResultsTo(owner);
    } catch (const sdbus::Error& e) {
        if (e.getName() != "org.freedesktop.DBus.Error.NameHasNoOwner") throw;
    }
    return owner;
}

}  // namespace

// ---------------------------------------------------------------------------
// The lock shared across the two threads.

struct AsyncMutex::State : std::enable_shared_from_this<State> {
    // Hands the lock (a non-empty guard) or the refusal (an empty one) to one
    // waiter; always by posting to the waiter's own executor.
    using Delivery = std::move_only_function<void(Guard)>;

    std::mutex mutex;
    bool locked = false;
    std::uint64_t next_id = 0;
    std::list<std::pair<std::uint64_t, Delivery>> waiters;

    // Returns the waiter's id when it has to wait, nothing when it got the lock.
    std::optional<std::uint64_t> wait(Delivery delivery) {
        std::unique_lock lock(mutex);
        if (!locked) {
            locked = true;
            lock.unlock();
            delivery(Guard(shared_from_this()));
            return std::nullopt;
        }
        const std::uint64_t id = next_id++;
        waiters.emplace_back(id, std::move(delivery));
        return id;
    }

    void abandon(std::uint64_t id) {
        std::unique_lock lock(mutex);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (it->first != id) continue;
            Delivery delivery = std::move(it->second);
            waiters.erase(it);
            lock.unlock();
            delivery(Guard());
            return;
        }
    }

    void unlock() {
        std::unique_lock lock(mutex);
        if (waiters.empty()) {
            locked = false;
            return;
        }
        Delivery next = std::move(waiters.front().second);
        waiters.pop_front();
        lock.unlock();
        next(Guard(shared_from_this()));
    }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        if (state_) state_->unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    if (state_) state_->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto initiate = [state = state_](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Work is counted on the waiter's loop so that it keeps running while
        // the other thread holds the lock.
        auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        State::Delivery delivery = [handler = std::move(handler), executor](Guard guard) mutable {
            // A posted function that is destroyed unrun takes the guard with
            // it, which passes the lock on.
            asio::post(executor, [handler = std::move(handler), guard = std::move(guard)]() mutable {
                asio::get_associated_cancellation_slot(handler).clear();
                const boost::system::error_code ec =
                    guard ? boost::system::error_code() : asio::error::operation_aborted;
                std::move(handler)(ec, std::move(guard));
            });
        };
        const auto id = state->wait(std::move(delivery));
        if (id && slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id = *id](asio::cancellation_type) {
                if (auto locked_state = weak.lock()) locked_state->abandon(id);
            });
        }
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, Guard)>(
        initiate, asio::use_awaitable);
}

asio::awaitable<ActiveWindowSlot::Locked> ActiveWindowSlot::lock() {
    auto guard = co_await mutex_.lock();
    co_return Locked(std::move(guard), window_);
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

plovik::Result<std::unique_ptr<CallbackService>> CallbackService::start(std::shared_ptr<ActiveWindowSlot> slot) {
    auto service = std::unique_ptr<CallbackService>(new CallbackService());
    std::promise<plovik::Status> ready;
    auto readiness = ready.get_future();
    try {
        service->thread_ = std::thread(&CallbackService::serve, service.get(), std::move(slot), std::move(ready));
    } catch (const std::system_error& e) {
        return plovik::fail(fmt::format("Failed to run a DBus interface: {}", e.what()));
    }
    auto status = readiness.get();
    if (!status) {
        return plovik::fail(fmt::format("Failed to run a DBus interface: {}", status.error().message()));
    }
    return service;
}

CallbackService::~CallbackService() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

void CallbackService::serve(std::shared_ptr<ActiveWindowSlot> slot, std::promise<plovik::Status> ready) {
    auto connection = dbus_connection::Connection::open_session(io_.get_executor());
    if (!connection) {
        ready.set_value(std::unexpected(std::move(connection.error())));
        return;
    }
    ActiveWindowInterface interface(std::move(slot));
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
                         [&kwin_owner](sdbus::Message& signal) {
                             try {
                                 std::string name, old_owner, new_owner;
                                 signal >> name >> old_owner >> new_owner;
                                 kwin_owner = new_owner;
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
        bus.requestName(std::string(kCallbackBusName));
    } catch (const sdbus::Error& e) {
        ready.set_value(std::unexpected(dbus_connection::from_sdbus(e)));
        return;
    }
    ready.set_value({});
    try {
        io_.run();
    } catch (const std::exception& e) {
        log().error("The KWin callback service stopped: {}", e.what());
    }
}

}  // namespace watchers::kwin_window
