#include "watchers/src/watchers/wl_kwin_idle.h"

#include "common/log.h"
#include "kde-idle-client-protocol.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers/presence.h"

namespace watchers::wl_kwin_idle {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers::wl_kwin_idle");
    return logger;
}

void timeout_idle(void* data, org_kde_kwin_idle_timeout*) {
    auto* state = static_cast<WatcherState*>(data);
    state->idle_state.mark_idle(state->event_time());
}

void timeout_resumed(void* data, org_kde_kwin_idle_timeout*) {
    auto* state = static_cast<WatcherState*>(data);
    state->idle_state.mark_active(state->event_time());
}

constexpr org_kde_kwin_idle_timeout_listener kTimeoutListener{
    .idle = timeout_idle,
    .resumed = timeout_resumed,
};

}  // namespace

WatcherState::WatcherState(wl_connection::Proxy<org_kde_kwin_idle_timeout> object, idle::Tracker tracker)
    : timeout_object(std::move(object)), idle_state(tracker) {
    org_kde_kwin_idle_timeout_add_listener(timeout_object.get(), &kTimeoutListener, this);
}

WatcherState::~WatcherState() {
    log().info("Releasing idle timeout");
    org_kde_kwin_idle_timeout_release(timeout_object.release());
}

IdleWatcher::IdleWatcher(wl_connection::WlEventConnection connection,
                         wl_connection::Proxy<org_kde_kwin_idle_timeout> timeout_object, idle::Tracker tracker)
    : connection_(std::move(connection)), watcher_state_(std::move(timeout_object), tracker) {}

asio::awaitable<plovik::Result<std::unique_ptr<IdleWatcher>>> IdleWatcher::create(
    std::shared_ptr<ReportClient> client) {
    auto connection = co_await wl_connection::WlEventConnection::connect();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // Only whether the compositor offers it: the idle timeout binds its own.
    if (auto idle = connection->bind_kde_idle(); !idle) co_return std::unexpected(std::move(idle.error()));
    const auto idle_timeout = client->config().idle_timeout;
    auto timeout = wl_connection::timeout_ms(idle_timeout);
    if (!timeout) co_return std::unexpected(std::move(timeout.error()));
    auto timeout_object = connection->create_kde_idle_timeout(*timeout);
    if (!timeout_object) co_return std::unexpected(std::move(timeout_object.error()));
    auto watcher = std::make_unique<IdleWatcher>(std::move(*connection), std::move(*timeout_object),
                                                 idle::Tracker(kv_models::now_utc(), idle_timeout));
    if (auto done = co_await watcher->connection_.roundtrip(); !done)
        co_return std::unexpected(std::move(done.error()));
    co_return watcher;
}

asio::awaitable<plovik::Status> IdleWatcher::run_iteration(std::shared_ptr<ReportClient> client) {
    // The idle and resumed events since the last iteration are applied here,
    // in order, each at the moment it arrived.
    if (auto done = co_await connection_.roundtrip(); !done) co_return done;
    watcher_state_.heard_at.reset();
    // The next event wakes the idle report at once.
    connection_.when_readable([this, weak = std::weak_ptr<ReportClient>(client)] {
        watcher_state_.heard_at = kv_models::now_utc();
        if (auto woken = weak.lock()) woken->wake_idle();
    });
    const auto now = kv_models::now_utc();
    auto status = watcher_state_.idle_state.get_reactive(now);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return co_await client->handle_idle_status(presence::decide(client->presence(), *status, now));
}

}  // namespace watchers::wl_kwin_idle
