#include "watchers/src/watchers/gnome_idle.h"

#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kv-models/time_text.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers/presence.h"
#include "watchers/src/watchers/gnome_wayland.h"

namespace watchers::gnome_idle {
namespace {

constexpr const char* kDestination = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kObjectPath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* kInterface = "org.gnome.Mutter.IdleMonitor";

}  // namespace

IdleWatcher::IdleWatcher(std::unique_ptr<dbus_connection::Connection> connection,
                         std::unique_ptr<sdbus::IProxy> proxy, idle::Tracker idle_state)
    : connection_(std::move(connection)), proxy_(std::move(proxy)), idle_state_(idle_state) {}

asio::awaitable<plovik::Result<std::unique_ptr<IdleWatcher>>> IdleWatcher::create(std::shared_ptr<ReportClient> client) {
    const auto idle_timeout = client->config().idle_timeout;
    co_return co_await gnome_wayland::load_watcher<std::unique_ptr<IdleWatcher>>(
        [idle_timeout]() { return load(idle_timeout); });
}

asio::awaitable<plovik::Result<std::unique_ptr<IdleWatcher>>> IdleWatcher::load(std::chrono::nanoseconds idle_timeout) {
    auto connection = dbus_connection::Connection::open_session(co_await asio::this_coro::executor);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto proxy = (*connection)->proxy(kDestination, kObjectPath);
    if (!proxy) co_return std::unexpected(std::move(proxy.error()));
    std::unique_ptr<IdleWatcher> watcher(
        new IdleWatcher(std::move(*connection), std::move(*proxy), idle::Tracker(kv_models::now_utc(), idle_timeout)));
    // Fails where Mutter's idle monitor is not on the bus. The reading is
    // thrown away: the first status must come from the first iteration.
    auto probe = co_await watcher->seconds_since_input();
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    watcher->link_.up();
    co_return watcher;
}

asio::awaitable<plovik::Result<std::uint32_t>> IdleWatcher::seconds_since_input() {
    auto reply = co_await connection_->call_method(*proxy_, kInterface, "GetIdletime");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto milliseconds = dbus_connection::read_reply<std::uint64_t>(*reply);
    if (!milliseconds) co_return std::unexpected(std::move(milliseconds.error()));
    const std::uint64_t seconds = *milliseconds / 1000;
    if (seconds > std::numeric_limits<std::uint32_t>::max()) {
        co_return plovik::fail(plovik::Error(fmt::format("Number {} is invalid", *milliseconds),
                                             plovik::Error(fmt::format("{} seconds do not fit in 32 bits", seconds))));
    }
    co_return static_cast<std::uint32_t>(seconds);
}

asio::awaitable<plovik::Status> IdleWatcher::run_iteration(std::shared_ptr<ReportClient> client) {
    auto seconds = co_await seconds_since_input();
    if (!seconds) {
        if (dbus_connection::names_a_peer_not_on_the_bus(seconds.error())) link_.down();
        co_return std::unexpected(std::move(seconds.error()));
    }
    link_.up();
    const auto now = kv_models::now_utc();
    auto status = idle_state_.get_with_last_input(now, *seconds);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return co_await client->handle_idle_status(presence::decide(client->presence(), *status, now));
}

}  // namespace watchers::gnome_idle
