#include "watchers/src/watchers/gnome_screensaver.h"

namespace watchers::gnome_screensaver {
namespace {

constexpr dbus_flag::Peer kPeer{
    .destination = "org.gnome.ScreenSaver",
    .object_path = "/org/gnome/ScreenSaver",
    .interface = "org.gnome.ScreenSaver",
    .getter = "GetActive",
    .signal = "ActiveChanged",
    .log_target = "watchers::watchers::gnome_screensaver",
};

}  // namespace

asio::awaitable<plovik::Result<std::unique_ptr<dbus_flag::Flag>>> follow(dbus_connection::Connection& session_bus,
                                                                 std::function<void()> changed) {
    co_return co_await dbus_flag::Flag::follow(session_bus, kPeer, std::move(changed));
}

}  // namespace watchers::gnome_screensaver
