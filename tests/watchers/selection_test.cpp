#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using watchers::Candidate;
using watchers::ReportClient;
using watchers::Watcher;
using watchers::WatcherType;

// What the test watchers did, for the assertions.
struct Trace {
    std::vector<std::string> constructed;
    int iterations = 0;
    int abandoned = 0;
};
Trace trace;

struct Guard {
    bool done = false;
    ~Guard() {
        if (!done) ++trace.abandoned;
    }
};

// Iteration 1 fails, 2 hangs past the period, 3 throws, the rest succeed.
class Flaky : public Watcher {
public:
    static asio::awaitable<plovik::Result<std::unique_ptr<Flaky>>> create(std::shared_ptr<ReportClient>) {
        trace.constructed.push_back("flaky");
        co_return std::make_unique<Flaky>();
    }
    asio::awaitable<plovik::Status> run_iteration(std::shared_ptr<ReportClient>) override {
        const int n = ++trace.iterations;
        if (n == 1) co_return plovik::fail("first iteration fails");
        if (n == 3) throw std::runtime_error("third iteration throws");
        Guard guard;
        if (n == 2) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
            co_await timer.async_wait(asio::use_awaitable);
        }
        guard.done = true;
        co_return plovik::Status{};
    }
};

// Every iteration waits far longer than any test.
class Hung : public Watcher {
public:
    static asio::awaitable<plovik::Result<std::unique_ptr<Hung>>> create(std::shared_ptr<ReportClient>) {
        co_return std::make_unique<Hung>();
    }
    asio::awaitable<plovik::Status> run_iteration(std::shared_ptr<ReportClient>) override {
        ++trace.iterations;
        Guard guard;
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
        guard.done = true;
        co_return plovik::Status{};
    }
};

template <int N>
class Broken : public Watcher {
public:
    static asio::awaitable<plovik::Result<std::unique_ptr<Broken>>> create(std::shared_ptr<ReportClient>) {
        trace.constructed.push_back("broken" + std::to_string(N));
        co_return plovik::fail("not in this session");
    }
    asio::awaitable<plovik::Status> run_iteration(std::shared_ptr<ReportClient>) override { co_return plovik::Status{}; }
};

std::shared_ptr<ReportClient> test_client(std::chrono::nanoseconds window_period) {
    watchers::config::Config config;
    config.no_server = true;
    config.poll_time_window = window_period;
    return ReportClient::offline(std::move(config));
}

// Runs the task until its watchers have made `iterations` iterations, or
// the suite's deadline has passed.
void run_until_iterations(const std::shared_ptr<ReportClient>& client, WatcherType type,
                          std::span<const Candidate> list, int iterations) {
    using namespace asio::experimental::awaitable_operators;
    test_support::run_async<void>([&]() -> asio::awaitable<void> {
        asio::steady_timer stop(co_await asio::this_coro::executor, test_support::kHang);
        auto deadline = stop.async_wait(asio::use_awaitable);
        auto enough = [&]() -> asio::awaitable<void> {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            while (trace.iterations < iterations) {
                poll.expires_after(5ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
        };
        co_await (watchers::run_first_supported(client, type, list) || std::move(deadline) || enough());
    });
}

TEST(Selection, NoWorkingCandidateEndsTheTaskWithFalse) {
    trace = {};
    const Candidate list[] = {{"one", &watchers::create_as_watcher<Broken<1>>},
                              {"two", &watchers::create_as_watcher<Broken<2>>}};
    auto client = test_client(1s);
    const bool result = test_support::run_async<bool>(
        [&]() { return watchers::run_first_supported(client, WatcherType::ActiveWindow, list); });
    EXPECT_FALSE(result);
    EXPECT_EQ(trace.constructed, (std::vector<std::string>{"broken1", "broken2"}));
}

TEST(Selection, FirstWorkingCandidateRunsThroughErrorsAndTimeouts) {
    trace = {};
    const Candidate list[] = {{"broken", &watchers::create_as_watcher<Broken<1>>},
                              {"flaky", &watchers::create_as_watcher<Flaky>},
                              {"never", &watchers::create_as_watcher<Broken<3>>}};
    auto client = test_client(50ms);
    const test_support::LogCapture logs("watchers::watchers");
    // Past the watcher's failure and its hang.
    run_until_iterations(client, WatcherType::ActiveWindow, list, 5);
    EXPECT_EQ(trace.constructed, (std::vector<std::string>{"broken1", "flaky"}));
    EXPECT_GE(trace.iterations, 5);
    EXPECT_EQ(trace.abandoned, 1);  // the hung iteration was cancelled where it stood
    using spdlog::level::err;
    EXPECT_EQ(logs.count(err, "Error on active window iteration: first iteration fails"), 1u);
    EXPECT_EQ(logs.count(err, "Timeout on active window iteration after 50ms"), 1u);
    EXPECT_EQ(logs.count(err, "Error on active window iteration: third iteration throws"), 1u);
}

// A signal ends the agent's tasks this way: the iteration under way ends
// with its task, not at its time limit.
TEST(Selection, EndingTheTaskEndsItsRunningIteration) {
    using namespace asio::experimental::awaitable_operators;
    trace = {};
    const Candidate list[] = {{"hung", &watchers::create_as_watcher<Hung>}};
    auto client = test_client(1h);
    const test_support::LogCapture logs("watchers::watchers");
    asio::io_context io;
    auto started = [&]() -> asio::awaitable<void> {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        while (trace.iterations < 1) {
            poll.expires_after(5ms);
            co_await poll.async_wait(asio::use_awaitable);
        }
    };
    bool ended = false;
    asio::co_spawn(io, watchers::run_first_supported(client, WatcherType::ActiveWindow, list) || started(),
                   [&](std::exception_ptr, auto) { ended = true; });
    EXPECT_TRUE(test_support::drive_loop(io, [&] { return ended; }, test_support::kHang));
    EXPECT_EQ(trace.iterations, 1);
    EXPECT_EQ(trace.abandoned, 1);
    // How an iteration that the agent's end cut off ended is no trouble to report.
    EXPECT_EQ(logs.count(spdlog::level::err, "iteration"), 0u);
}

// The first iteration ends a moment before its time limit but in the same
// turn of the loop (the thread was held past both), and asks for the next
// one at once, as a lock heard during a reading does; the next iteration
// waits a little.
constexpr auto kIdlePeriod = 50ms;
class JustInTime : public Watcher {
public:
    static asio::awaitable<plovik::Result<std::unique_ptr<JustInTime>>> create(std::shared_ptr<ReportClient>) {
        co_return std::make_unique<JustInTime>();
    }
    asio::awaitable<plovik::Status> run_iteration(std::shared_ptr<ReportClient> client) override {
        const int n = ++trace.iterations;
        asio::steady_timer done(co_await asio::this_coro::executor, n == 1 ? kIdlePeriod - 5ms : 5ms);
        if (n == 1) {
            const auto held_until = std::chrono::steady_clock::now() + kIdlePeriod + 5ms;
            while (std::chrono::steady_clock::now() < held_until) {
            }
            client->wake_idle();
        }
        co_await done.async_wait(asio::use_awaitable);
        co_return plovik::Status{};
    }
};

// A limit whose iteration ended first cuts off none that comes after it.
TEST(Selection, ALimitThatCameWithItsIterationsEndCutsOffNoLaterOne) {
    trace = {};
    const Candidate list[] = {{"just in time", &watchers::create_as_watcher<JustInTime>}};
    watchers::config::Config config;
    config.no_server = true;
    config.poll_time_idle = kIdlePeriod;
    auto client = ReportClient::offline(std::move(config));
    const test_support::LogCapture logs("watchers::watchers");
    run_until_iterations(client, WatcherType::Idle, list, 3);
    EXPECT_GE(trace.iterations, 3);
    EXPECT_EQ(logs.count(spdlog::level::err, "Timeout on idle iteration"), 0u);
}

TEST(Selection, ShortDurationText) {
    EXPECT_EQ(watchers::short_duration(1s), "1s");
    EXPECT_EQ(watchers::short_duration(5s), "5s");
    EXPECT_EQ(watchers::short_duration(0s), "0s");
    EXPECT_EQ(watchers::short_duration(90s), "1m 30s");
    EXPECT_EQ(watchers::short_duration(250ms), "250ms");
}

}  // namespace
