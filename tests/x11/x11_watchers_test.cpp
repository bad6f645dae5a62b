#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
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
    // Quotes, controls, non-ASCII letters and a megabyte arrive whole; what is
    // sent is cut to 4096 bytes.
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
    const nlohmann::json later = {{"app", "Term"}, {"title", title.substr(0, 4096)}, {"wm_instance", "term"}};
    EXPECT_EQ(sent[0]["data"], first);
    EXPECT_EQ(sent[1]["data"], first);
    EXPECT_EQ(sent[2]["data"], later);
    EXPECT_EQ(sent[3]["data"], later);
    EXPECT_EQ(sent[3]["duration"], 0.0);

    EXPECT_EQ(log.count("Changed window"), 2U);
    EXPECT_EQ(log.count("Changed window app_id=\"Term\", title=\"one\", wm_instance=\"term\""), 1U);
}

// The window is read again only when its events say so: each change below,
// made between two iterations, must be in the heartbeat of the second, and
// what no longer concerns the focused window must not be.
TEST_F(X11WatcherTest, WindowWatcherSeesEveryChangeOfTheFocusedWindowByItsEvents) {
    const xcb_window_t first = peer_.create_window({.wm_class = "term\0Term\0"s, .title = "one"});
    const xcb_window_t second = peer_.create_window({.wm_class = "web\0Web\0"s});  // WM_NAME only
    peer_.set_property(second, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, "page");
    peer_.set_active_window(first);
    auto report = report_client();
    auto watcher = run(WindowWatcher::create(report));
    ASSERT_TRUE(watcher) << watcher.error().full_text();

    struct Step {
        const char* what;
        std::function<void()> change;
        std::optional<nlohmann::json> sent;  // none: nothing is sent
    };
    auto data = [](const char* app, const char* title, const char* instance) {
        return nlohmann::json{{"app", app}, {"title", title}, {"wm_instance", instance}};
    };
    const Step steps[] = {
        {"the first reading", [] {}, data("Term", "one", "term")},
        {"nothing changed", [] {}, data("Term", "one", "term")},
        {"a new title", [&] { peer_.set_title(first, "two"); }, data("Term", "two", "term")},
        {"a new WM_CLASS",
         [&] { peer_.set_property(first, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, "vt\0VT\0"s); },
         data("VT", "two", "vt")},
        {"another window active", [&] { peer_.set_active_window(second); }, data("Web", "page", "web")},
        {"a new WM_NAME", [&] { peer_.set_property(second, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, "next"); },
         data("Web", "next", "web")},
        {"the window left behind changes", [&] { peer_.set_title(first, "three"); }, data("Web", "next", "web")},
        {"a _NET_WM_NAME now", [&] { peer_.set_title(second, "named"); }, data("Web", "named", "web")},
        {"back to the first", [&] { peer_.set_active_window(first); }, data("VT", "three", "vt")},
        {"nothing active, the focus on the root",
         [&] {
             peer_.set_active_window(XCB_NONE);
             peer_.set_input_focus(peer_.root());
         },
         std::nullopt},
        {"the second named again", [&] { peer_.set_active_window(second); }, data("Web", "named", "web")},
        {"the first gone, unseen", [&] { peer_.destroy_window(first); }, data("Web", "named", "web")},
    };
    std::size_t sent = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        auto iteration = run((*watcher)->run_iteration(report));
        ASSERT_TRUE(iteration) << iteration.error().full_text();
        const auto heartbeats = window_heartbeats();
        if (!step.sent) {
            EXPECT_EQ(heartbeats.size(), sent);
            continue;
        }
        ASSERT_EQ(heartbeats.size(), ++sent);
        EXPECT_EQ(heartbeats.back()["data"], *step.sent);
    }
}

// A title that changes every 50 ms from another client: each heartbeat
// carries the title that was set before its iteration began, or a later one,
// never an older reading.
TEST_F(X11WatcherTest, WindowWatcherKeepsUpWithATitleThatChangesEvery50Ms) {
    const xcb_window_t window = peer_.create_window({.wm_class = "term\0Term\0"s, .title = "0"});
    peer_.set_active_window(window);
    auto report = report_client();
    auto watcher = run(WindowWatcher::create(report));
    ASSERT_TRUE(watcher) << watcher.error().full_text();

    std::atomic<int> set{0};  // the last title the server has handled
    std::atomic<bool> done{false};
    std::thread changer([&] {
        DisplayClient other(xvfb_.display());
        for (int i = 1; !done; ++i) {
            other.set_title(window, std::to_string(i));  // handled once it returns
            set = i;
            std::this_thread::sleep_for(50ms);
        }
    });
    std::vector<std::pair<int, int>> seen;  // (set before the iteration, sent)
    for (int i = 0; i < 12; ++i) {
        const int before = set;
        ASSERT_TRUE(test_support::wait_until([&] { return set > before; }));
        const int now = set;
        auto iteration = run((*watcher)->run_iteration(report));
        ASSERT_TRUE(iteration) << iteration.error().full_text();
        seen.emplace_back(now, std::stoi(window_heartbeats().back()["data"]["title"].get<std::string>()));
    }
    done = true;
    changer.join();
    for (const auto& [before, sent] : seen) EXPECT_GE(sent, before);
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
