#include "watchers/src/watchers/logind_sleep.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers.h"

namespace watchers::logind_sleep {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers::logind_sleep");
    return logger;
}

constexpr const char* kDestination = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// A logind that hangs must not hold up the start for the bus's 25 seconds.
constexpr std::chrono::microseconds kProbeTimeout = std::chrono::seconds(3);

// The one boolean of PrepareForSleep, and nothing after it.
std::optional<bool> read_flag(sdbus::Signal& signal) {
    if (dbus_connection::check_signature(signal, "b")) return std::nullopt;
    try {
        bool start = false;
        signal >> start;
        return start;
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

}  // namespace

struct Sleep::State {
    asio::any_io_executor executor;
    // Valid while the Sleep lives (open).
    dbus_connection::Connection* bus = nullptr;
    sdbus::IProxy* manager = nullptr;
    bool open = true;

    bool asleep = false;
    Timestamp since;  // of the sleep, while asleep
    std::optional<Timestamp> woke;

    std::weak_ptr<ReportClient> client;
    bool reported = false;    // the client was told of the sleep, and not yet of the wake
    bool want_lock = false;   // an inhibitor is to be taken
    bool following = false;   // a follow() runs
    sdbus::UnixFd lock;
};

namespace {

using State = Sleep::State;

// The inhibitor, asked for with the proxy's own callback rather than an
// awaited call: the pending call then belongs to the proxy and goes with it,
// where a suspended coroutine would keep its message past the connection.
void take_lock(const std::shared_ptr<State>& state) {
    state->want_lock = false;
    try {
        auto call = state->manager->createMethodCall(kManager, "Inhibit");
        call << std::string("sleep") << std::string("plovik")
             << std::string("Ends the current events before the machine sleeps") << std::string("delay");
        dbus_connection::no_auto_start(call);
        state->manager->callMethod(
            call,
            [weak = std::weak_ptr<State>(state)](sdbus::MethodReply& reply, const sdbus::Error* error) {
                const auto state = weak.lock();
                if (!state || !state->open) return;
                if (error != nullptr) {
                    log().debug("No inhibitor for sleep: {}", dbus_connection::from_sdbus(*error).message());
                    return;
                }
                auto fd = dbus_connection::read_reply<sdbus::UnixFd>(reply);
                if (!fd) {
                    log().debug("No inhibitor for sleep: {}", fd.error().message());
                } else if (!state->asleep) {
                    state->lock = std::move(*fd);
                }
            },
            static_cast<std::uint64_t>(kProbeTimeout.count()));
        state->bus->flush();
    } catch (const sdbus::Error& e) {
        log().debug("No inhibitor for sleep: {}", dbus_connection::from_sdbus(e).message());
    }
}

// Tells the client what logind said, one thing at a time and in its order:
// the sleep (then the machine may sleep), the wake (then a new inhibitor).
asio::awaitable<void> follow(std::shared_ptr<State> state) {
    if (state->following) co_return;
    state->following = true;
    while (state->open) {
        auto client = state->client.lock();
        if (!client) break;
        if (state->asleep && !state->reported) {
            state->reported = true;
            co_await client->going_to_sleep(state->since);
            state->lock = sdbus::UnixFd{};
            log().debug("Events ended for the sleep: the inhibitor is let go");
        } else if (!state->asleep && state->reported) {
            state->reported = false;
            state->want_lock = true;
            co_await client->woke(state->since, state->woke.value_or(state->since));
        } else if (!state->asleep && state->want_lock) {
            take_lock(state);
        } else {
            break;
        }
    }
    state->following = false;
}

void heard(const std::shared_ptr<State>& state, sdbus::Signal& signal) {
    const auto start = read_flag(signal);
    if (!start) {
        log().debug("Ignoring a PrepareForSleep that does not carry one boolean");
        return;
    }
    if (*start == state->asleep) {
        log().debug("Ignoring PrepareForSleep({}) again", *start);
        return;
    }
    const auto now = kv_models::now_utc();
    state->asleep = *start;
    if (*start) {
        state->since = now;
        log().debug("Going to sleep");
    } else {
        state->woke = now;
        log().debug("Resumed after {}", short_duration(now - state->since));
    }
    if (!state->client.expired()) asio::co_spawn(state->executor, follow(state), asio::detached);
}

}  // namespace

Sleep::Sleep(std::shared_ptr<State> state, std::unique_ptr<sdbus::IProxy> manager,
             std::unique_ptr<sdbus::IProxy> owner)
    : state_(std::move(state)), manager_(std::move(manager)), owner_(std::move(owner)) {}

Sleep::~Sleep() { state_->open = false; }

asio::awaitable<plovik::Result<std::unique_ptr<Sleep>>> Sleep::open(dbus_connection::Connection& system_bus) {
    auto manager = system_bus.proxy(kDestination, kManagerPath);
    if (!manager) co_return std::unexpected(std::move(manager.error()));
    auto state = std::make_shared<State>();
    state->executor = co_await asio::this_coro::executor;
    state->bus = &system_bus;
    state->manager = manager->get();
    // Subscribed before the reading, so that a sleep in between is not lost.
    auto listening = dbus_connection::listen(
        **manager, {{kManager, "PrepareForSleep", [state](sdbus::Signal& signal) { heard(state, signal); }}});
    if (!listening) co_return std::unexpected(std::move(listening.error()));
    // A logind that leaves while the machine sleeps leaves nobody to say it woke.
    auto owner = dbus_connection::on_owner_lost(system_bus, kDestination, [state] {
        state->lock = sdbus::UnixFd{};
        if (!state->asleep) return;
        log().debug("logind left the bus during a sleep: awake");
        state->asleep = false;
        state->woke = kv_models::now_utc();
        if (!state->client.expired()) asio::co_spawn(state->executor, follow(state), asio::detached);
    });
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    // Asked only to learn that logind answers; a sleep comes by its signal.
    auto preparing = co_await dbus_connection::get_property<bool>(system_bus, **manager, kManager,
                                                                 "PreparingForSleep", kProbeTimeout);
    if (!preparing) co_return std::unexpected(std::move(preparing.error()));
    co_return std::unique_ptr<Sleep>(new Sleep(std::move(state), std::move(*manager), std::move(*owner)));
}

void Sleep::report_to(const std::shared_ptr<ReportClient>& client) {
    state_->client = client;
    state_->want_lock = true;
    asio::co_spawn(state_->executor, follow(state_), asio::detached);
}

std::optional<Timestamp> Sleep::woke_at() const { return state_->woke; }

}  // namespace watchers::logind_sleep
