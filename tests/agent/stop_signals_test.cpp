#include "src/stop_signals.h"

#include <csignal>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using plovik::stop_signals::StopSignals;

// A step that ends on a timer which is due already; the signal is raised
// before the step (between two steps) or in it, so that its wait and the
// step's end come out of the loop together.
asio::awaitable<void> step(bool raise_in_step, int signal) {
    asio::steady_timer due(co_await asio::this_coro::executor, asio::steady_timer::clock_type::now());
    if (raise_in_step) ::raise(signal);
    co_await due.async_wait(asio::use_awaitable);
}

// A step that would run far past the test's deadline.
asio::awaitable<void> long_step() {
    asio::steady_timer later(co_await asio::this_coro::executor, 60s);
    co_await later.async_wait(asio::use_awaitable);
}

TEST(StopSignals, ASignalIsKeptWhateverStepItCameInAndEndsTheNextOne) {
    struct Case {
        const char* name;
        bool raise_in_step;
        int signal;
    };
    for (const Case& c : {Case{"in a step that ends with it", true, SIGTERM}, Case{"between steps", false, SIGINT}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io(1);
        const auto result = test_support::run_on(
            io,
            [](Case c) -> asio::awaitable<std::pair<int, std::size_t>> {
                StopSignals stop(co_await asio::this_coro::executor);
                if (!c.raise_in_step) ::raise(c.signal);
                co_await (step(c.raise_in_step, c.signal) || stop.asked());
                const auto next = co_await (long_step() || stop.asked());
                co_return std::pair{stop.caught().value_or(0), next.index()};
            }(c),
            10s);
        EXPECT_EQ(result.first, c.signal);
        EXPECT_EQ(result.second, 1u) << "the next step ran on";
    }
}

}  // namespace
