#include "watchers/src/watchers/logind_session.h"

#include <unistd.h>

#include <cstdlib>

#include "common/log.h"

namespace watchers::logind_session {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers::logind_session");
    return logger;
}

constexpr const char* kDestination = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

// A logind that hangs must not hold up the start for the bus's 25 seconds.
constexpr std::chrono::microseconds kProbeTimeout = std::chrono::seconds(3);

using State = Session::State;

void set_locked(State& state, bool locked, std::string_view why) {
    if (state.locked == locked) return;
    state.locked = locked;
    state.locked_since = kv_models::now_utc();
    log().debug("{}: {}", why, locked ? "locked" : "unlocked");
    if (state.changed) state.changed();
}

void set_active(State& state, bool active) {
    if (state.active == active) return;
    state.active = active;
    state.active_since = kv_models::now_utc();
    log().debug("Active: {}", active);
    if (state.changed) state.changed();
}

// Lock and Unlock carry nothing; one that carries something is not logind's.
void on_lock_signal(State& state, sdbus::Signal& signal, bool locked) {
    const char* name = locked ? "Lock" : "Unlock";
    if (auto error = dbus_connection::check_signature(signal, "")) {
        log().debug("Ignoring a malformed {}: {}", name, error->message());
        return;
    }
    set_locked(state, locked, name);
}

// A changed property's value, when it is a bool; one of another type is ignored.
std::optional<bool> changed_bool(const dbus_connection::Properties& changed, const char* name) {
    auto it = changed.find(name);
    if (it == changed.end()) return std::nullopt;
    auto value = dbus_connection::from_variant<bool>(it->second);
    if (!value) {
        log().debug("Ignoring a malformed {}: {}", name, value.error().message());
        return std::nullopt;
    }
    return *value;
}

}  // namespace

asio::awaitable<plovik::Result<sdbus::ObjectPath>> find(dbus_connection::Connection& bus) {
    auto manager = bus.proxy(kDestination, kManagerPath);
    if (!manager) co_return std::unexpected(std::move(manager.error()));
    plovik::Result<sdbus::MethodReply> reply;
    if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0') {
        reply = co_await bus.call_method_within(kProbeTimeout, **manager, kManager, "GetSession", std::string(id));
    } else {
        reply = co_await bus.call_method_within(kProbeTimeout, **manager, kManager, "GetSessionByPID",
                                                static_cast<std::uint32_t>(::getpid()));
    }
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return dbus_connection::read_reply<sdbus::ObjectPath>(*reply);
}

asio::awaitable<plovik::Result<bool>> ended(dbus_connection::Connection& bus, const sdbus::ObjectPath& path) {
    auto proxy = bus.proxy(kDestination, path);
    if (!proxy) co_return std::unexpected(std::move(proxy.error()));
    auto state = co_await dbus_connection::get_property<std::string>(bus, **proxy, kSession, "State", kProbeTimeout);
    if (state) co_return *state == "closing";
    // logind unpublishes a session once it is freed.
    const auto& debug = state.error().debug_form();
    if (debug && debug->starts_with("org.freedesktop.DBus.Error.UnknownObject: ")) co_return true;
    co_return std::unexpected(std::move(state.error()));
}

asio::awaitable<plovik::Result<std::unique_ptr<Session>>> Session::open(dbus_connection::Connection& system_bus,
                                                                         std::function<void()> changed) {
    auto path = co_await find(system_bus);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto proxy = system_bus.proxy(kDestination, *path);
    if (!proxy) co_return std::unexpected(std::move(proxy.error()));
    auto state = std::make_shared<State>();
    // Subscribed before the readings, so that a change in between is not lost.
    auto listening = dbus_connection::listen(
        **proxy,
        {
            {kSession, "Lock", [state](sdbus::Signal& signal) { on_lock_signal(*state, signal, true); }},
            {kSession, "Unlock", [state](sdbus::Signal& signal) { on_lock_signal(*state, signal, false); }},
            dbus_connection::on_properties_changed(kSession,
                                                   [state](const dbus_connection::Properties& changed) {
                                                       if (auto value = changed_bool(changed, "LockedHint")) {
                                                           set_locked(*state, *value, "LockedHint");
                                                       }
                                                       if (auto value = changed_bool(changed, "Active")) {
                                                           set_active(*state, *value);
                                                       }
                                                   }),
        });
    if (!listening) co_return std::unexpected(std::move(listening.error()));
    // Without logind nothing says locked or in the background any more.
    auto owner = dbus_connection::on_owner_lost(system_bus, kDestination, [state] {
        set_locked(*state, false, "logind left the bus");
        set_active(*state, true);
    });
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    auto locked = co_await dbus_connection::get_property<bool>(system_bus, **proxy, kSession, "LockedHint",
                                                              kProbeTimeout);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    auto active = co_await dbus_connection::get_property<bool>(system_bus, **proxy, kSession, "Active",
                                                              kProbeTimeout);
    if (!active) co_return std::unexpected(std::move(active.error()));
    const auto now = kv_models::now_utc();
    state->locked = *locked;
    state->locked_since = now;
    state->active = *active;
    state->active_since = now;
    state->changed = std::move(changed);
    log().debug("Session {}: {}, {}", std::string(*path), *locked ? "locked" : "unlocked",
                *active ? "active" : "in the background");
    co_return std::unique_ptr<Session>(new Session(std::move(state), std::move(*proxy), std::move(*owner)));
}

}  // namespace watchers::logind_session
