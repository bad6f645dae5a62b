#include "watchers/src/watchers/freedesktop_power_inhibit.h"

namespace watchers::freedesktop_power_inhibit {
namespace {

constexpr dbus_flag::Peer kPeer{
    .destination = "org.freedesktop.PowerManagement.Inhibit",
    .object_path = "/org/freedesktop/PowerManagement/Inhibit",
    .interface = "org.freedesktop.PowerManagement.Inhibit",
    .getter = "HasInhibit",
    .signal = "HasInhibitChanged",
    .log_target = "watchers::watchers::freedesktop_power_inhibit",
};

}  // namespace

asio::awaitable<plovik::Result<std::unique_ptr<dbus_flag::Flag>>> follow(dbus_connection::Connection& session_bus,
                                                                 std::function<void()> changed) {
    co_return co_await dbus_flag::Flag::follow(session_bus, kPeer, std::move(changed));
}

}  // namespace watchers::freedesktop_power_inhibit
