// The lock that the watcher and the callback service share across threads.
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "watchers/src/watchers/kwin_window.h"

namespace {

namespace asio = boost::asio;
using watchers::kwin_window::SlotLock;
using namespace std::chrono_literals;

TEST(SlotLock, excludes_coroutines_on_two_threads) {
    SlotLock lock;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    int count = 0;  // guarded by the lock alone
    constexpr int kRounds = 300;

    auto worker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
            auto guard = co_await lock.lock();
            if (inside.exchange(true)) ++overlaps;
            // Gives the other coroutines of this loop a chance to run while held.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            ++count;
            inside = false;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            asio::io_context io(1);
            for (int c = 0; c < 2; ++c) asio::co_spawn(io, worker(), asio::detached);
            io.run();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(count, 4 * kRounds);
}

TEST(SlotLock, a_waiter_cancelled_by_a_time_limit_never_takes_the_lock) {
    using namespace asio::experimental::awaitable_operators;
    SlotLock lock;
    asio::io_context holder_io(1);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // The other thread holds the lock until told to let go.
    std::thread holder([&] {
        asio::co_spawn(
            holder_io,
            [&]() -> asio::awaitable<void> {
                auto guard = co_await lock.lock();
                held = true;
                asio::steady_timer timer(co_await asio::this_coro::executor);
                while (!release) {
                    timer.expires_after(1ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
            },
            asio::detached);
        holder_io.run();
    });
    ASSERT_TRUE(test_support::wait_until([&] { return held.load(); }));

    const auto outcome = test_support::run_async<std::size_t>([&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer limit(co_await asio::this_coro::executor, 20ms);
        auto first = co_await (lock.lock() || limit.async_wait(asio::use_awaitable));
        co_return first.index();
    });
    EXPECT_EQ(outcome, 1u);

    // The abandoned waiter left the queue: once the holder lets go, a new one gets the lock.
    release = true;
    holder.join();
    const bool locked = test_support::run_async<bool>([&]() -> asio::awaitable<bool> {
        asio::steady_timer limit(co_await asio::this_coro::executor, test_support::kHang);
        auto first = co_await (lock.lock() || limit.async_wait(asio::use_awaitable));
        co_return first.index() == 0;
    });
    EXPECT_TRUE(locked);
}

}  // namespace
