#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tests/fakes/recording_server.h"
#include "tests/support/reporting.h"
#include "tests/support/support.h"
#include "tests/support/log_capture.h"
#include "tests/x11/xvfb.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers.h"
#include "watchers/src/watchers/x11_screensaver_idle.h"
#include "watchers/src/watchers/x11_window.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using watchers::ReportClient;
using watchers::x11_window::WindowWatcher;
using x11_test::DisplayClient;
using test_support::LogCapture;
using x11_test::Xvfb;

// An X server, the recording server and a report client that talks to it, on
// a loop the test drives.
class X11WatcherTest : public ::testing::Test {
protected:
    X11WatcherTest() {
        ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);  // the single-instance lock
    }

    std::shared_ptr<ReportClient> report_client(bool no_server = false) {
        auto config = test_support::reporting_to(server_);
        config.no_server = no_server;
        return test_support::make_report_client(io_, std::move(config));
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return test_support::run_on(io_, std::move(task));
    }

    // The bodies of the window heartbeats so far, parsed.
    std::vector<nlohmann::json> window_heartbeats() const {
        return test_support::heartbeats(server_, "kv-watcher-window_", 2);
    }

    // No Wayland session around the tests, whatever the one running them is.
    test_support::ScopedEnv no_wayland_{
        {"WAYLAND_DISPLAY", std::nullopt}, {"WAYLAND_SOCKET", std::nullopt}, {"XDG_SESSION_TYPE", std::nullopt}};
    Xvfb xvfb_;
    DisplayClient peer_{xvfb_.display()};
    test_support::TempDir cache_;
    fakes::RecordingServer server_;
    asio::io_context io_;
};

TEST_F(X11WatcherTest, WindowWatcherSendsEveryIterationAndLogsOnlyChanges) {
    const xcb_window_t window = peer_.create_window({.wm_class = "term\0Term\0"s, .title = "one"});
    peer_.set_active_window(window);
    auto report = report_client();
    LogCapture log("watchers::watchers::x11_window");
    auto watcher = run(WindowWatcher::create(report));
    ASSERT_TRUE(watcher) << watcher.error().full_text();

    ASSERT_TRUE(run((*watcher)->run_iteration(report)));
    ASSERT_TRUE(run((*watcher)->run_iteration(report)));
    // Quotes, controls, non-ASCII letters and a megabyte arrive whole.
    std::string title = "\"q\" \\ \n\t\x01 \xc5\xbe\xc3\xa1 ";
    title += std::string((1 << 20) - title.size(), 'x');
    peer_.set_title(window, title);
    ASSERT_TRUE(run((*watcher)->run_iteration(report)));

    // A failed reading sends nothing and keeps the last values, so the same
    // window seen again afterwards is no change. (The focus is elsewhere, so
    // the window is one that vanished, not the last one of a desktop.)
    peer_.set_input_focus(peer_.create_window({.wm_class = "other\0Other\0"s}));
    peer_.destroy_window(window);
    auto failed = run((*watcher)->run_iteration(report));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "GetPropertyReply[_NET_WM_NAME] failed");
    peer_.set_active_window(peer_.create_window({.wm_class = "term\0Term\0"s, .title = title}));
    ASSERT_TRUE(run((*watcher)->run_iteration(report)));

    const auto sent = window_heartbeats();
    ASSERT_EQ(sent.size(), 4U);
    const nlohmann::json first = {{"app", "Term"}, {"title", "one"}, {"wm_instance", "term"}};
    const nlohmann::json later = {{"app", "Term"}, {"title", title}, {"wm_instance", "term"}};
    EXPECT_EQ(sent[0]["data"], first);
    EXPECT_EQ(sent[1]["data"], first);
    EXPECT_EQ(sent[2]["data"], later);
    EXPECT_EQ(sent[3]["data"], later);
    EXPECT_EQ(sent[3]["duration"], 0.0);

    EXPECT_EQ(log.count("Changed window"), 2U);
    EXPECT_EQ(log.count("Changed window app_id=\"Term\", title=\"one\", wm_instance=\"term\""), 1U);
}

TEST_F(X11WatcherTest, WindowWatcherNeedsAServerNotAReadableWindow) {
    auto report = report_client(/*no_server=*/true);
    // A focus that cannot be read (here the root, without WM_CLASS) is an
    // iteration's error, not a reason to give up on X11.
    peer_.set_active_window(peer_.root());
    auto watcher = run(WindowWatcher::create(report));
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    auto iteration = run((*watcher)->run_iteration(report));
    ASSERT_FALSE(iteration);
    EXPECT_EQ(iteration.error().full_text(), "Malformed property: wrong format");

    xvfb_.kill();
    auto no_server = run(WindowWatcher::create(report));
    ASSERT_FALSE(no_server);
    EXPECT_EQ(no_server.error().full_text(), "Cannot open the X display \"" + xvfb_.display() +
                                                 "\": X11 connection error: socket, pipe or other stream error");
}

TEST_F(X11WatcherTest, NothingFocusedIsReportedAsNothingAndSaidOnce) {
    auto report = report_client();
    LogCapture log("watchers::watchers::x11_window");
    peer_.set_input_focus(XCB_INPUT_FOCUS_POINTER_ROOT);
    auto watcher = run(WindowWatcher::create(report));
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    for (int i = 0; i < 3; ++i) {
        auto iteration = run((*watcher)->run_iteration(report));
        ASSERT_TRUE(iteration) << iteration.error().full_text();
    }
    EXPECT_TRUE(window_heartbeats().empty());
    EXPECT_EQ(log.count(spdlog::level::debug, "No window has the focus"), 1U);

    const xcb_window_t window = peer_.create_window({.wm_class = "term\0Term\0"s, .title = "one"});
    peer_.set_input_focus(window);
    ASSERT_TRUE(run((*watcher)->run_iteration(report)));
    ASSERT_EQ(window_heartbeats().size(), 1U);
    EXPECT_EQ(window_heartbeats()[0]["data"]["app"], "Term");
    // A new spell of nothing focused is said again.
    peer_.set_input_focus(peer_.root());
    ASSERT_TRUE(run((*watcher)->run_iteration(report)));
    EXPECT_EQ(log.count(spdlog::level::debug, "No window has the focus"), 2U);
    EXPECT_EQ(window_heartbeats().size(), 1U);
}

// In a Wayland session the X server is Xwayland, which never sees a native
// window get the focus: the X11 window watcher does not run there.
TEST_F(X11WatcherTest, WindowWatcherDoesNotRunInAWaylandSession) {
    // A socket that takes connections is all a reachable display needs here.
    test_support::TempDir dir;
    const std::string socket_path = (dir.path() / "wayland-test").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    struct Case {
        const char* name;
        std::optional<std::string> wayland_display;
        std::optional<std::string> session_type;
        bool runs;
    };
    const Case cases[] = {
        {"an X11 session", std::nullopt, "x11", true},
        {"a display that does not answer", (dir.path() / "none").string(), "x11", true},
        {"a display that answers", socket_path, std::nullopt, false},
        {"the session type alone", std::nullopt, "wayland", false},
        {"the session type in capitals", std::nullopt, "Wayland", false},
    };
    peer_.set_active_window(peer_.create_window({.wm_class = "term\0Term\0"s, .title = "one"}));
    auto report = report_client(/*no_server=*/true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedEnv env{{"WAYLAND_DISPLAY", c.wayland_display}, {"XDG_SESSION_TYPE", c.session_type}};
        auto watcher = run(WindowWatcher::create(report));
        if (c.runs) {
            EXPECT_TRUE(watcher) << watcher.error().full_text();
        } else {
            ASSERT_FALSE(watcher);
            EXPECT_EQ(watcher.error().full_text(),
                      "this is a Wayland session, where the X server sees only Xwayland windows");
        }
    }
    ::close(listener);
}

// Stands in for the idle candidate after the X11 one.
class NextWatcher final : public watchers::Watcher {
public:
    static asio::awaitable<plovik::Result<std::unique_ptr<NextWatcher>>> create(std::shared_ptr<ReportClient>) {
        co_return std::make_unique<NextWatcher>();
    }
    asio::awaitable<plovik::Status> run_iteration(std::shared_ptr<ReportClient>) override { co_return plovik::Status{}; }
};

TEST(X11IdleSelectionTest, ServerWithoutScreenSaverPassesToTheNextCandidate) {
    Xvfb xvfb({"-extension", "MIT-SCREEN-SAVER"});
    test_support::TempDir cache;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    LogCapture log("watchers::watchers");

    const watchers::Candidate list[] = {
        {"X11 idle (screensaver)", &watchers::create_as_watcher<watchers::x11_screensaver_idle::IdleWatcher>},
        {"next", &watchers::create_as_watcher<NextWatcher>},
    };
    auto chosen = test_support::run_async<std::unique_ptr<watchers::Watcher>>(
        [&]() -> asio::awaitable<std::unique_ptr<watchers::Watcher>> {
            watchers::config::Config config;
            config.no_server = true;
            auto report = co_await ReportClient::create(std::move(config));
            if (!report) throw std::runtime_error(report.error().full_text());
            co_return co_await watchers::filter_first_supported(*report, watchers::WatcherType::Idle, list);
        });
    EXPECT_NE(dynamic_cast<NextWatcher*>(chosen.get()), nullptr);
    EXPECT_EQ(log.count("Watcher \"X11 idle (screensaver)\" cannot run: "
                        "X11 connection error: extension not supported: MIT-SCREEN-SAVER"),
              1U);
    EXPECT_EQ(log.count("Selected watcher: next"), 1U);
}

}  // namespace
