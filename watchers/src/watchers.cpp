#include "watchers/src/watchers.h"

#include <array>
#include <cstdint>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers/gnome_idle.h"
#include "watchers/src/watchers/gnome_window.h"
#include "watchers/src/watchers/kwin_window.h"
#include "watchers/src/watchers/presence.h"
#include "watchers/src/watchers/wl_cosmic_toplevel_management.h"
#include "watchers/src/watchers/wl_ext_idle_notify.h"
#include "watchers/src/watchers/wl_foreign_toplevel_management.h"
#include "watchers/src/watchers/wl_kwin_idle.h"
#include "watchers/src/watchers/x11_screensaver_idle.h"
#include "watchers/src/watchers/x11_window.h"

namespace watchers {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers");
    return logger;
}

// The candidates of each kind, in the order they are tried. A back end is
// listed here only once it exists.
constexpr std::array<Candidate, 4> kIdleCandidates{{
    {"Wayland idle (ext-idle-notify-v1)", &create_as_watcher<wl_ext_idle_notify::IdleWatcher>},
    {"Wayland idle (KDE)", &create_as_watcher<wl_kwin_idle::IdleWatcher>},
    {"X11 idle (screensaver)", &create_as_watcher<x11_screensaver_idle::IdleWatcher>},
    {"Gnome idle (Mutter/IdleMonitor)", &create_as_watcher<gnome_idle::IdleWatcher>},
}};

constexpr std::array<Candidate, 5> kWindowCandidates{{
    {"Wayland window (wlr-foreign-toplevel-management-unstable-v1)",
     &create_as_watcher<wl_foreign_toplevel_management::WindowWatcher>},
    {"Cosmic Wayland window (cosmic-toplevel-info-unstable-v1)",
     &create_as_watcher<wl_cosmic_toplevel_management::WindowWatcher>},
    {"KWin window (script)", &create_as_watcher<kwin_window::WindowWatcher>},
    {"Gnome window (extension)", &create_as_watcher<gnome_window::WindowWatcher>},
    {"X11 window", &create_as_watcher<x11_window::WindowWatcher>},
}};

std::string_view kind_key(WatcherType type) { return type == WatcherType::Idle ? "idle" : "window"; }

// Passes the cancellations of one slot on to a signal while it lives. A task
// spawned with nothing to cancel it has a slot that is not connected.
class PassOn {
public:
    PassOn(asio::cancellation_slot from, asio::cancellation_signal& to) : from_(from) {
        if (from_.is_connected()) from_.assign([&to](asio::cancellation_type type) { to.emit(type); });
    }
    ~PassOn() {
        if (from_.is_connected()) from_.clear();
    }
    PassOn(const PassOn&) = delete;
    PassOn& operator=(const PassOn&) = delete;

private:
    asio::cancellation_slot from_;
};

// The idle task's wake callback refers to the task's own timer: it goes with the task.
class WakeGuard {
public:
    explicit WakeGuard(ReportClient* client) : client_(client) {}
    ~WakeGuard() {
        if (client_ != nullptr) client_->set_idle_wake(nullptr);
    }
    WakeGuard(const WakeGuard&) = delete;
    WakeGuard& operator=(const WakeGuard&) = delete;

private:
    ReportClient* client_;
};

std::string exception_text(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

std::string_view display(WatcherType type) {
    return type == WatcherType::Idle ? "idle" : "active window";
}

std::chrono::nanoseconds sleep_time(WatcherType type, const config::Config& config) {
    return type == WatcherType::Idle ? config.poll_time_idle : config.poll_time_window;
}

std::span<const Candidate> candidates(WatcherType type) {
    if (type == WatcherType::Idle) return kIdleCandidates;
    return kWindowCandidates;
}

std::string short_duration(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    if (duration == nanoseconds::zero()) return "0s";
    std::string text;
    auto rest = duration;
    // Takes the whole units of one size off the rest and names them.
    auto take = [&](auto unit, std::string_view name) {
        const auto whole = duration_cast<decltype(unit)>(rest);
        rest -= whole;
        if (whole.count() == 0) return;
        if (!text.empty()) text += ' ';
        text += fmt::format("{}{}", whole.count(), name);
    };
    take(days(1), "d");
    take(hours(1), "h");
    take(minutes(1), "m");
    take(seconds(1), "s");
    take(milliseconds(1), "ms");
    take(microseconds(1), "us");
    take(nanoseconds(1), "ns");
    return text;
}

namespace {

void add_reason(std::string& reasons, const Candidate& candidate, const plovik::Error& error) {
    log().debug("Watcher \"{}\" cannot run: {}", candidate.name, error.message());
    reasons += fmt::format("{}\"{}\": {}", reasons.empty() ? ": " : "; ", candidate.name, error.message());
}

// Without this line a session with no working back end ends in silence.
void say_none_can_run(WatcherType type, const std::string& reasons) {
    log().error("No {} watcher can run in this session{}", display(type), reasons);
}

}  // namespace

asio::awaitable<plovik::Result<std::unique_ptr<Watcher>>> create_watcher(std::shared_ptr<ReportClient> client,
                                                                         const Candidate& candidate) {
    auto result = co_await candidate.create(std::move(client));
    if (result) log().info("Selected watcher: {}", candidate.name);
    co_return result;
}

namespace {

// The first candidate that starts, and which one it was (nullptr when none).
asio::awaitable<std::unique_ptr<Watcher>> first_supported(std::shared_ptr<ReportClient> client, WatcherType type,
                                                          std::span<const Candidate> list,
                                                          const Candidate*& chosen) {
    std::string reasons;
    chosen = nullptr;
    for (const Candidate& candidate : list) {
        auto result = co_await create_watcher(client, candidate);
        if (result) {
            client->set_back_end(std::string(kind_key(type)), {std::string(candidate.name), std::nullopt});
            chosen = &candidate;
            co_return std::move(*result);
        }
        add_reason(reasons, candidate, result.error());
    }
    say_none_can_run(type, reasons);
    client->set_back_end(std::string(kind_key(type)), {std::nullopt, reasons.empty() ? reasons : reasons.substr(2)});
    co_return nullptr;
}

}  // namespace

asio::awaitable<std::unique_ptr<Watcher>> filter_first_supported(std::shared_ptr<ReportClient> client,
                                                                 WatcherType type,
                                                                 std::span<const Candidate> list) {
    const Candidate* chosen = nullptr;
    co_return co_await first_supported(std::move(client), type, list, chosen);
}

asio::awaitable<std::vector<CandidateReport>> probe_candidates(std::shared_ptr<ReportClient> client,
                                                               WatcherType type) {
    std::vector<CandidateReport> reports;
    for (const Candidate& candidate : candidates(type)) {
        auto result = co_await candidate.create(client);
        CandidateReport report{candidate.name, std::nullopt};
        if (!result) {
            report.reason = result.error().message();
            report.in_use = result.error().debug_form() == kInUseByAgent;
        }
        reports.push_back(std::move(report));
        // A working watcher is released here, before the next one is tried.
    }
    co_return reports;
}

namespace {

// Whether a back end of the kind can run (or a running agent holds one);
// else why each cannot, added to `reasons`. The kind is a parameter, kept in
// the frame across the waits.
asio::awaitable<bool> kind_can_run(std::shared_ptr<ReportClient> client, WatcherType type, std::string& reasons) {
    for (const Candidate& candidate : candidates(type)) {
        // A working one is released at once; the agent builds its own.
        auto result = co_await candidate.create(client);
        if (result || result.error().debug_form() == kInUseByAgent) co_return true;
        add_reason(reasons, candidate, result.error());
    }
    co_return false;
}

}  // namespace

asio::awaitable<bool> any_can_run(std::shared_ptr<ReportClient> client) {
    std::string idle;
    std::string window;
    if (co_await kind_can_run(client, WatcherType::Idle, idle)) co_return true;
    if (co_await kind_can_run(client, WatcherType::ActiveWindow, window)) co_return true;
    say_none_can_run(WatcherType::Idle, idle);
    say_none_can_run(WatcherType::ActiveWindow, window);
    co_return false;
}

asio::awaitable<bool> run_first_supported(std::shared_ptr<ReportClient> client, WatcherType type) {
    co_return co_await run_first_supported(std::move(client), type, candidates(type));
}

namespace {

// Every iteration of one watcher, in one coroutine: its cancellation slot
// is the time limit's, so a cut-off iteration ends where it stands and the
// loop goes on; `task` is the state of the task it runs for (the agent ending).
// `built_from` is the candidate that built the watcher.
asio::awaitable<bool> drive(std::shared_ptr<ReportClient> client, WatcherType type, std::span<const Candidate> list,
                            std::unique_ptr<Watcher> watcher, const Candidate* built_from,
                            asio::cancellation_signal& cut_off, asio::cancellation_state task) {
    auto executor = co_await asio::this_coro::executor;
    // One timer: the iteration's time limit while it runs, then the wait of
    // a period after it.
    asio::steady_timer tick(executor);
    // The idle back ends take the timeout when they are built; a reloaded
    // timeout builds them again.
    auto built_with = client->config().idle_timeout;
    const std::string timeout_text = fmt::format("Timeout on {} iteration", display(type));
    const std::string error_text = fmt::format("Error on {} iteration", display(type));
    const std::string works_again = fmt::format("The {} iteration works again", display(type));
    // The report client hears of the watcher's display link when it or its
    // mark changes, not at every iteration.
    const std::string kind(kind_key(type));
    const display_link::Link* told_link = nullptr;
    auto told_mark = display_link::Link::Mark::None;
    const auto tell_display = [&] {
        const auto* link = watcher->link();
        const auto mark = link != nullptr ? link->mark() : display_link::Link::Mark::None;
        if (link == told_link && mark == told_mark) return;
        told_link = link;
        told_mark = mark;
        client->note_display(kind, link);
    };
    tell_display();
    bool held = false;
    bool troubled = false;  // an error or timeout said since the last working iteration
    bool rebuild_failed = false;  // said once for each loss of the display connection
    // The time limit's state, shared with the timer's handler. A handler that
    // was already on its way when its iteration ended, or when this task went,
    // finds another iteration (or none) armed and changes nothing.
    struct Limit {
        asio::cancellation_signal& cut_off;
        std::uint64_t armed = 0;  // the iteration under way, 0 between iterations
        std::uint64_t count = 0;
        bool timed_out = false;
    };
    const auto limit = std::make_shared<Limit>(Limit{cut_off});
    struct Disarm {
        Limit& limit;
        ~Disarm() { limit.armed = 0; }
    } disarm{*limit};
    // A wake during an iteration skips the rest of the period; one during
    // the wait ends it.
    bool woken = false;
    if (type == WatcherType::Idle) {
        client->set_idle_wake([&woken, &limit = *limit, &tick] {
            woken = true;
            if (limit.armed == 0) tick.cancel();
        });
    }
    const WakeGuard wake_guard(type == WatcherType::Idle ? client.get() : nullptr);
    // The rest of the period; a wake ends it early, the agent ending throws.
    auto wait = [&]() -> asio::awaitable<void> {
        if (std::exchange(woken, false)) co_return;
        auto [error] = co_await tick.async_wait(asio::as_tuple(asio::deferred));
        if (error && !std::exchange(woken, false)) throw boost::system::system_error(error);
    };
    while (true) {
        if (type == WatcherType::Idle && client->config().idle_timeout != built_with) {
            built_with = client->config().idle_timeout;
            watcher.reset();
            watcher = co_await first_supported(client, type, list, built_from);
            if (!watcher) co_return false;
        }
        const auto period = sleep_time(type, client->config());
        // Another session is in front: what this one shows is not being used.
        const auto* presence = client->presence();
        const bool hold = type == WatcherType::ActiveWindow && presence != nullptr && presence->in_background();
        if (hold != held) {
            log().debug(hold ? "Window reports held: the session is in the background" : "Window reports resumed");
        }
        held = hold;
        if (hold) {
            tick.expires_after(period);
            co_await wait();
            continue;
        }
        tick.expires_after(period);
        limit->timed_out = false;
        limit->armed = ++limit->count;
        tick.async_wait([limit, mine = limit->armed](boost::system::error_code error) {
            // Also called, with an error, when the timer goes with the task.
            if (error || limit->armed != mine) return;
            limit->timed_out = true;
            limit->cut_off.emit(asio::cancellation_type::terminal);
        });
        std::exception_ptr thrown;
        plovik::Status status;
        try {
            if (watcher->connection_lost()) {
                // Its display server went (a compositor that restarts, say): a
                // watcher built again, under the iteration's time limit,
                // follows it once it is back. The old one stays until then,
                // its failing iterations telling why.
                auto again = co_await built_from->create(client);
                if (again) {
                    log().debug("The {} watcher is built again: its display connection was lost", display(type));
                    watcher = std::move(*again);
                } else if (!rebuild_failed) {
                    log().debug("The {} watcher cannot be built again yet: {}", display(type),
                                again.error().message());
                }
                rebuild_failed = !again;
            }
            status = co_await watcher->run_iteration(client);
        } catch (...) {
            // A cut-off iteration is the usual end of a slow peer; one that
            // throws otherwise gives its exception here.
            thrown = std::current_exception();
        }
        limit->armed = 0;
        tell_display();
        if (task.cancelled() != asio::cancellation_type::none) {
            // The agent is ending: how the iteration ended is no news.
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        // The limit's cancellation was for that iteration only.
        co_await asio::this_coro::reset_cancellation_state();
        if (limit->timed_out) {
            log().error("Timeout on {} iteration after {}", display(type), short_duration(period));
            troubled = true;
        } else if (thrown || !status) {
            // With its cause: "Failed to send heartbeat" alone says nothing to act on.
            log().error("Error on {} iteration: {}", display(type),
                        thrown ? exception_text(thrown) : status.error().full_text());
            // Each one, while the logger writes a repeated error only now and then.
            log().debug("The {} iteration failed", display(type));
            troubled = true;
        } else if (troubled) {
            plovik::log::cleared(log(), {timeout_text, error_text}, works_again);
            troubled = false;
        }
        tick.expires_after(period);
        co_await wait();
    }
}

}  // namespace

asio::awaitable<bool> run_first_supported(std::shared_ptr<ReportClient> client, WatcherType type,
                                          std::span<const Candidate> list) {
    const Candidate* built_from = nullptr;
    std::unique_ptr<Watcher> watcher = co_await first_supported(client, type, list, built_from);
    if (!watcher) co_return false;
    log().info("Starting {} watcher", display(type));

    auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal cut_off;  // ends the running iteration where it stands
    auto task = co_await asio::this_coro::cancellation_state;
    std::tuple<std::exception_ptr, bool> outcome;
    {
        // The task's own cancellation (the agent ending) reaches the iterations too.
        const PassOn pass_on(task.slot(), cut_off);
        outcome = co_await asio::co_spawn(
            executor, drive(client, type, list, std::move(watcher), built_from, cut_off, task),
            asio::bind_cancellation_slot(cut_off.slot(), asio::as_tuple(asio::use_awaitable)));
    }
    const auto& [thrown, started] = outcome;
    if (thrown) std::rethrow_exception(thrown);
    co_return started;
}

}  // namespace watchers
