#include "watchers/src/watchers/dbus_flag.h"

#include "common/log.h"

namespace watchers::dbus_flag {

namespace {

// A peer that hangs must not hold up the start for the bus's 25 seconds.
constexpr std::chrono::microseconds kProbeTimeout = std::chrono::seconds(3);

}  // namespace

void Flag::set(State& state, bool on) {
    if (on == state.on) return;
    state.on = on;
    state.since = kv_models::now_utc();
    if (state.changed) state.changed();
}

asio::awaitable<plovik::Result<std::unique_ptr<Flag>>> Flag::follow(dbus_connection::Connection& bus,
                                                                    const Peer& peer, std::function<void()> changed) {
    auto proxy = bus.proxy(peer.destination, peer.object_path);
    if (!proxy) co_return std::unexpected(std::move(proxy.error()));
    auto state = std::make_shared<State>();
    spdlog::logger& log = plovik::log::get(peer.log_target);
    // Subscribed before the reading, so that a change in between is not lost.
    auto listening = dbus_connection::listen(
        **proxy, {{peer.interface, peer.signal, [state, &log, &peer](sdbus::Signal& signal) {
                       // Only the interface's one bool: the first of a (bb) is no lock.
                       if (auto error = dbus_connection::check_signature(signal, "b")) {
                           log.debug("Ignoring a malformed {}: {}", peer.signal, error->message());
                           return;
                       }
                       bool value = false;
                       try {
                           signal >> value;
                       } catch (const sdbus::Error& e) {
                           log.debug("Ignoring a malformed {}: {}", peer.signal,
                                     dbus_connection::from_sdbus(e).message());
                           return;
                       }
                       set(*state, value);
                       log.debug("{} {}", peer.signal, value);
                   }}});
    if (!listening) co_return std::unexpected(std::move(listening.error()));
    auto owner = dbus_connection::on_owner_lost(bus, peer.destination, [state, &log, &peer] {
        set(*state, false);
        log.debug("{} left the bus", peer.destination);
    });
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    auto reply = co_await bus.call_method_within(kProbeTimeout, **proxy, peer.interface, peer.getter);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto value = dbus_connection::read_only_reply<bool>(*reply);
    if (!value) co_return std::unexpected(std::move(value.error()));
    state->on = *value;
    state->since = kv_models::now_utc();
    state->changed = std::move(changed);
    co_return std::unique_ptr<Flag>(new Flag(std::move(state), std::move(*proxy), std::move(*owner)));
}

}  // namespace watchers::dbus_flag
