#include "watchers/src/watchers/freedesktop_screensaver.h"

namespace watchers::freedesktop_screensaver {
namespace {

constexpr dbus_flag::Peer kPeer{
    .destination = "org.freedesktop.ScreenSaver",
    .object_path = "/org/freedesktop/ScreenSaver",
    .interface = "org.freedesktop.ScreenSaver",
    .getter = "GetActive",
    .signal = "ActiveChanged",
    .log_target = "watchers::watchers::freedesktop_screensaver",
};

}  // namespace

asio::awaitable<plovik::Result<std::unique_ptr<dbus_flag::Flag>>> follow(dbus_connection::Connection& session_bus,
                                                                 std::function<void()> changed) {
    co_return co_await dbus_flag::Flag::follow(session_bus, kPeer, std::move(changed));
}

}  // namespace watchers::freedesktop_screensaver
