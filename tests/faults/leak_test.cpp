// The agent's watcher loop driven as the agent drives it, with a period of 0 s
// so that tens of thousands of iterations pass in seconds, while its peer
// fails under it: every iteration cut off by its time limit, or failing on a
// display server that is gone. What an iteration leaves behind must not add
// up. The plain build measures the heap in use, at its lowest over each half
// of the run: a peer that lags (an X server starved of CPU) leaves replies
// in flight for a while, which is not a leak, while a leak raises the lowest
// point too. A sanitizer's allocator keeps its own accounts, so there
// LeakSanitizer, run when the test process ends, finds what is lost instead.
// Both builds count the open descriptors. The server answers every
// heartbeat that gets through; most iterations are cut off before they send one.
#include <dirent.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "src/control/service.h"
#include "tests/fakes/fake_compositor.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/reporting.h"
#include "watchers/src/config/config.h"
#include "tests/support/support.h"
#include "tests/x11/xvfb.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers.h"
#include "watchers/src/watchers/wl_foreign_toplevel_management.h"
#include "watchers/src/watchers/x11_window.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;

struct Footprint {
    std::size_t heap_bytes = 0;  // allocated and not freed
    int descriptors = 0;
};

Footprint footprint() {
    Footprint f;
    const struct mallinfo2 heap = ::mallinfo2();
    f.heap_bytes = heap.uordblks + heap.hblkhd;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) f.descriptors += entry->d_name[0] != '.';
        ::closedir(dir);
        --f.descriptors;  // the directory being read
    }
    return f;
}

// The lowest of each figure over a stretch of samples.
Footprint lowest(const std::vector<Footprint>& samples) {
    Footprint low = samples.front();
    for (const auto& f : samples) {
        low.heap_bytes = std::min(low.heap_bytes, f.heap_bytes);
        low.descriptors = std::min(low.descriptors, f.descriptors);
    }
    return low;
}

// Iterations started so far by the loop under test.
std::atomic<long> g_iterations{0};

// A watcher that counts its iterations and leaves the work to the real one.
class Counted final : public watchers::Watcher {
public:
    explicit Counted(std::unique_ptr<watchers::Watcher> inner) : inner_(std::move(inner)) {}
    asio::awaitable<plovik::Status> run_iteration(std::shared_ptr<watchers::ReportClient> client) override {
        ++g_iterations;
        co_return co_await inner_->run_iteration(std::move(client));
    }

private:
    std::unique_ptr<watchers::Watcher> inner_;
};

template <class W>
asio::awaitable<plovik::Result<std::unique_ptr<watchers::Watcher>>> create_counted(
    std::shared_ptr<watchers::ReportClient> client) {
    auto watcher = co_await watchers::create_as_watcher<W>(std::move(client));
    if (!watcher) co_return std::unexpected(std::move(watcher.error()));
    co_return std::make_unique<Counted>(std::move(*watcher));
}

// One peer failing under the loop.
struct Case {
    const char* name;
    // Starts the peer, returns the candidate to drive and what makes it fail.
    std::function<watchers::Candidate()> set_up;
    std::function<void()> fail;
    long warm_up;
    long count;
};
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class LoopUnderAFailingPeer : public ::testing::TestWithParam<Case> {
protected:
    LoopUnderAFailingPeer() {
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);  // the lock
        start_server();
    }
    ~LoopUnderAFailingPeer() override;

    // The activity server, in a process of its own: in this one its
    // connections and what it keeps would count as the loop's.
    void start_server() {
        int port_pipe[2];
        ASSERT_EQ(::pipe(port_pipe), 0);
        server_pid_ = ::fork();
        ASSERT_GE(server_pid_, 0);
        if (server_pid_ == 0) {
            ::close(port_pipe[0]);
            fakes::RecordingServer server({.keep_requests = false});
            const std::uint16_t port = server.port();
            if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
            while (true) ::pause();
        }
        ::close(port_pipe[1]);
        ASSERT_EQ(::read(port_pipe[0], &server_port_, sizeof server_port_),
                  static_cast<ssize_t>(sizeof server_port_));
        ::close(port_pipe[0]);
    }

    test_support::TempDir cache_;
    pid_t server_pid_ = -1;
    std::uint16_t server_port_ = 0;
    // Not the desktop this test runs in, if any: the X11 watcher does not
    // run in a Wayland session.
    test_support::ScopedEnv session_{{"WAYLAND_DISPLAY", std::nullopt},
                                     {"WAYLAND_SOCKET", std::nullopt},
                                     {"XDG_SESSION_TYPE", std::nullopt},
                                     {"DISPLAY", std::nullopt}};
};

TEST_P(LoopUnderAFailingPeer, LeavesNothingBehind) {
    const Case& c = GetParam();
    const watchers::Candidate candidate = c.set_up();
    watchers::config::Config config;
    config.port = server_port_;
    config.spool = false;
    config.poll_time_window = 0s;
    asio::io_context io;
    auto client = test_support::make_report_client(io, std::move(config));

    g_iterations = 0;
    bool ended = false;
    asio::co_spawn(io, watchers::run_first_supported(client, watchers::WatcherType::ActiveWindow, {&candidate, 1}),
                   [&](std::exception_ptr, bool) { ended = true; });
    ASSERT_TRUE(test_support::drive_loop(io, [&] { return g_iterations > 0 || ended; }, test_support::kHang));
    ASSERT_FALSE(ended) << "the watcher did not start";
    c.fail();

    auto reach = [&](long n) { return test_support::drive_loop(io, [&] { return g_iterations >= n; }, 120s); };
    ASSERT_TRUE(reach(c.warm_up));
    constexpr int kSamples = 10;  // in each half
    std::vector<Footprint> first, second;
    for (int i = 1; i <= 2 * kSamples; ++i) {
        ASSERT_TRUE(reach(c.warm_up + c.count * i / (2 * kSamples)));
        (i <= kSamples ? first : second).push_back(footprint());
    }
    ASSERT_FALSE(ended);
    const Footprint before = lowest(first), after = lowest(second);

    // The one kept-alive connection to the server may be open at either moment.
    EXPECT_LE(after.descriptors, before.descriptors + 1)
        << "descriptors left open over " << c.count << " iterations";
#ifndef PLOVIK_SANITIZED
    // A leak of a few bytes an iteration shows as far more than this.
    constexpr std::size_t kToleranceBytes = 64 * 1024;
    EXPECT_LE(after.heap_bytes, before.heap_bytes + kToleranceBytes)
        << "the heap in use grew from " << before.heap_bytes << " bytes over " << c.count / 2 << " iterations";
#endif
}

// The X server and the window it reports, for the X11 rows.
std::unique_ptr<x11_test::Xvfb> g_xvfb;
std::unique_ptr<x11_test::DisplayClient> g_display;
std::unique_ptr<fakes::FakeCompositor> g_compositor;

watchers::Candidate x11_window() {
    g_xvfb = std::make_unique<x11_test::Xvfb>();
    g_display = std::make_unique<x11_test::DisplayClient>(g_xvfb->display());
    g_display->set_active_window(g_display->create_window({.wm_class = "term\0Term\0"s, .title = "shell"}));
    ::setenv("DISPLAY", g_xvfb->display().c_str(), 1);
    return {"X11 window", &create_counted<watchers::x11_window::WindowWatcher>};
}

watchers::Candidate wayland_window() {
    g_compositor = std::make_unique<fakes::FakeCompositor>(
        std::vector<fakes::FakeCompositor::Global>{{"zwlr_foreign_toplevel_manager_v1", 3}});
    const int window = g_compositor->create_window();
    g_compositor->set_app_id(window, "term");
    g_compositor->set_title(window, "shell");
    g_compositor->set_state(window, {2});  // activated
    g_compositor->send_done(window);
    ::setenv("WAYLAND_DISPLAY", g_compositor->socket_path().c_str(), 1);
    ::unsetenv("WAYLAND_SOCKET");
    return {"Wayland window", &create_counted<watchers::wl_foreign_toplevel_management::WindowWatcher>};
}

LoopUnderAFailingPeer::~LoopUnderAFailingPeer() {
    if (server_pid_ > 0) {
        ::kill(server_pid_, SIGKILL);
        ::waitpid(server_pid_, nullptr, 0);
    }
    g_display.reset();
    g_xvfb.reset();
    g_compositor.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoopUnderAFailingPeer,
    ::testing::Values(
        // Each iteration is cut off at once, nearly always while it waits
        // for the X server: the wait is abandoned, the requests written and
        // their replies are left to xcb to discard. These come fast, so the
        // first thousands fill pools.
        Case{"EveryIterationCutOff", x11_window, [] {}, 3000, 20000},
        // Each iteration tries a new connection, fails, and says so.
        Case{"XServerGone", x11_window, [] { g_xvfb->kill(); }, 1000, 5000},
        // The connection is never reopened: every iteration fails at once.
        Case{"CompositorGone", wayland_window, [] { g_compositor.reset(); }, 1000, 20000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Pausing and resuming, as a status-bar button might, for as long as the
// agent runs: a pause's end is one timer, re-armed or cancelled, never one
// more left waiting per pause. The pauses last a year, so that a waiting
// timer would never go by itself.
TEST(PausesAndResumes, LeaveNothingBehind) {
    test_support::TempDir state;
    test_support::ScopedEnv env{{"XDG_STATE_HOME", state.path().string()},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (state.path() / "no-bus").string()},
                                {"NOTIFY_SOCKET", std::nullopt}};
    asio::io_context io;
    watchers::config::Config config;
    config.no_server = true;
    auto client = watchers::ReportClient::offline(std::move(config));
    constexpr int kPairs = 100'000;
    constexpr int kSamples = 10;  // in each half
    std::vector<Footprint> first, second;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto control = co_await plovik::control::Control::start(
                client, [] { return plovik::Result<watchers::config::Config>(plovik::fail("no file")); });
            for (int i = 1; i <= kPairs; ++i) {
                co_await control->pause(std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
                control->resume(false);
                // What the resume cancelled ends before the next pair.
                co_await asio::post(io, asio::use_awaitable);
                if (i % (kPairs / (2 * kSamples)) == 0) (i <= kPairs / 2 ? first : second).push_back(footprint());
            }
            done = true;
        },
        asio::detached);
    ASSERT_TRUE(test_support::drive_loop(io, [&] { return done; }, 120s));
    const Footprint before = lowest(first), after = lowest(second);
    EXPECT_LE(after.descriptors, before.descriptors);
#ifndef PLOVIK_SANITIZED
    constexpr std::size_t kToleranceBytes = 64 * 1024;
    EXPECT_LE(after.heap_bytes, before.heap_bytes + kToleranceBytes)
        << "the heap in use grew from " << before.heap_bytes << " bytes over " << kPairs / 2 << " pauses";
#endif
}
