#include "watchers/src/watchers/gnome_session_inhibitors.h"

#include "common/log.h"

namespace watchers::gnome_session_inhibitors {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers::gnome_session_inhibitors");
    return logger;
}

constexpr const char* kDestination = "org.gnome.SessionManager";
constexpr const char* kObjectPath = "/org/gnome/SessionManager";
constexpr const char* kInterface = "org.gnome.SessionManager";
// The flag of InhibitedActions that keeps the session from being marked idle.
constexpr std::uint32_t kIdleFlag = 8;

// A session manager that hangs must not hold up the start for the bus's 25 seconds.
constexpr std::chrono::microseconds kProbeTimeout = std::chrono::seconds(3);

void set_actions(Inhibitors::State& state, std::uint32_t actions) {
    const bool inhibited = (actions & kIdleFlag) != 0;
    if (inhibited == state.inhibited) return;
    state.inhibited = inhibited;
    state.since = kv_models::now_utc();
    log().debug("Idle {}", inhibited ? "inhibited" : "no longer inhibited");
    if (state.changed) state.changed();
}

}  // namespace

asio::awaitable<plovik::Result<std::unique_ptr<Inhibitors>>> Inhibitors::follow(
    dbus_connection::Connection& session_bus, std::function<void()> changed) {
    auto proxy = session_bus.proxy(kDestination, kObjectPath);
    if (!proxy) co_return std::unexpected(std::move(proxy.error()));
    auto state = std::make_shared<State>();
    auto on_change = [state](const dbus_connection::Properties& changed) {
        if (auto it = changed.find("InhibitedActions"); it != changed.end()) {
            auto actions = dbus_connection::from_variant<std::uint32_t>(it->second);
            if (!actions) {
                log().debug("Ignoring a malformed InhibitedActions: {}", actions.error().message());
                return;
            }
            set_actions(*state, *actions);
        }
    };
    auto listening = dbus_connection::listen(**proxy, {dbus_connection::on_properties_changed(kInterface, on_change)});
    if (!listening) co_return std::unexpected(std::move(listening.error()));
    // The inhibitors die with the session manager.
    auto owner = dbus_connection::on_owner_lost(session_bus, kDestination, [state] { set_actions(*state, 0); });
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    auto actions = co_await dbus_connection::get_property<std::uint32_t>(session_bus, **proxy, kInterface,
                                                                         "InhibitedActions", kProbeTimeout);
    if (!actions) co_return std::unexpected(std::move(actions.error()));
    state->inhibited = (*actions & kIdleFlag) != 0;
    state->since = kv_models::now_utc();
    state->changed = std::move(changed);
    co_return std::unique_ptr<Inhibitors>(new Inhibitors(std::move(state), std::move(*proxy), std::move(*owner)));
}

}  // namespace watchers::gnome_session_inhibitors
