// The two Wayland window watchers against the test compositor: which window
// each reports after a script of compositor events.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/wayland/wayland_fixture.h"
#include "tests/support/log_capture.h"
#include "watchers/src/watchers/wl_cosmic_toplevel_management.h"
#include "watchers/src/watchers/wl_foreign_toplevel_management.h"

namespace wayland_test {
namespace {

using nlohmann::json;
using test_support::LogCapture;

constexpr std::uint32_t kMaximized = 0, kMinimized = 1, kActivated = 2, kFullscreen = 3;

enum class Backend { Wlroots, Cosmic };
const char* name(Backend backend) { return backend == Backend::Wlroots ? "Wlroots" : "Cosmic"; }
void PrintTo(Backend backend, std::ostream* os) { *os << name(backend); }

// The window opened with these properties, as a compositor announces a batch.
int open(FakeCompositor& compositor, const std::string& app_id, const std::string& title,
         std::vector<std::uint32_t> states = {}) {
    const int window = compositor.create_window();
    compositor.set_app_id(window, app_id);
    compositor.set_title(window, title);
    if (!states.empty()) compositor.set_state(window, std::move(states));
    compositor.send_done(window);
    return window;
}

// What one iteration must do: fail with this error, or send one heartbeat
// with this data, or (neither) succeed without sending. No script here fails.
struct Expect {
    std::optional<json> data;
    std::string error;
};
Expect sends(const std::string& app, const std::string& title) { return {json{{"app", app}, {"title", title}}, ""}; }
const Expect kSendsNothing{};

struct Step {
    std::function<void(FakeCompositor&)> act;  // before the iteration; may be empty
    Expect expect;
};

struct WindowCase {
    std::string name;
    Backend backend;
    std::function<void(FakeCompositor&)> before;  // before the watcher starts; may be empty
    std::vector<Step> steps;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

std::vector<FakeCompositor::Global> globals_for(Backend backend) {
    if (backend == Backend::Wlroots) return {{"zwlr_foreign_toplevel_manager_v1", 3}};
    return {{"ext_foreign_toplevel_list_v1", 1}, {"zcosmic_toplevel_info_v1", 3}};
}

class WindowWatcherTest : public CompositorTest {
protected:
    plovik::Result<std::unique_ptr<watchers::Watcher>> create(Backend backend, std::shared_ptr<ReportClient> report) {
        using namespace watchers;
        if (backend == Backend::Wlroots) {
            return run(create_as_watcher<wl_foreign_toplevel_management::WindowWatcher>(std::move(report)));
        }
        return run(create_as_watcher<wl_cosmic_toplevel_management::WindowWatcher>(std::move(report)));
    }
};

class WindowEvents : public WindowWatcherTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowEvents, ReportTheCurrentWindow) {
    const WindowCase& c = GetParam();
    FakeCompositor& compositor = start_compositor(globals_for(c.backend));
    if (c.before) c.before(compositor);
    auto report = report_client();
    auto watcher = create(c.backend, report);
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    std::size_t seen = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const Step& step = c.steps[i];
        if (step.act) step.act(compositor);
        auto result = run((*watcher)->run_iteration(report));
        const auto sent = heartbeats("kv-watcher-window_");
        const std::vector<json> fresh(sent.begin() + static_cast<std::ptrdiff_t>(seen), sent.end());
        seen = sent.size();
        if (!step.expect.error.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), step.expect.error);
            EXPECT_TRUE(fresh.empty());
        } else {
            ASSERT_TRUE(result) << result.error().full_text();
            ASSERT_EQ(fresh.size(), step.expect.data ? 1U : 0U);
            if (step.expect.data) {
                EXPECT_EQ(fresh[0]["data"], *step.expect.data);
            }
        }
    }
}

const std::vector<WindowCase> kWindowCases = {
    // wlroots: the last window to report the activated state is current.
    {"WlrootsOpenWindowsAreKnownAtStart", Backend::Wlroots,
     [](FakeCompositor& c) {
         open(c, "files", "Files");
         open(c, "edit", "Editor", {kActivated});
     },
     {{{}, sends("edit", "Editor")}, {{}, sends("edit", "Editor")}}},
    {"WlrootsActivatedBeforeAnyTitle", Backend::Wlroots, {},
     {{[](FakeCompositor& c) { c.set_state(c.create_window(), {kActivated}); }, sends("unknown", "unknown")}}},
    // Focus gone with no other window taking it (an empty workspace): no
    // window is current, and nothing is reported, until one is activated.
    {"WlrootsLosingActivationWithoutAnotherLeavesNoWindow", Backend::Wlroots,
     [](FakeCompositor& c) { open(c, "a", "A", {kActivated}); },
     {{[](FakeCompositor& c) {
           c.set_state(1, {});
           c.send_done(1);
       },
       kSendsNothing},
      {{}, kSendsNothing},
      {[](FakeCompositor& c) { c.set_state(1, {kActivated}); }, sends("a", "A")}}},
    // Focus moving in one batch: whichever of the two state events comes
    // first, the window that took it is current.
    {"WlrootsFocusMovingInOneRoundTrip", Backend::Wlroots,
     [](FakeCompositor& c) {
         open(c, "a", "A", {kActivated});
         open(c, "b", "B");
     },
     {{[](FakeCompositor& c) {
           c.set_state(1, {});
           c.set_state(2, {kActivated});
       },
       sends("b", "B")},
      {[](FakeCompositor& c) {
           c.set_state(1, {kActivated});
           c.set_state(2, {});
       },
       sends("a", "A")}}},
    {"WlrootsLaterActivationInOneRoundTripWins", Backend::Wlroots,
     [](FakeCompositor& c) {
         open(c, "a", "A");
         open(c, "b", "B");
     },
     {{[](FakeCompositor& c) {
           c.set_state(1, {kActivated});
           c.set_state(2, {kActivated});
       },
       sends("b", "B")},
      {[](FakeCompositor& c) { c.set_state(1, {kMaximized, kActivated}); }, sends("a", "A")},
      {[](FakeCompositor& c) { c.set_state(2, {kMaximized, kMinimized, kFullscreen}); }, sends("a", "A")}}},
    {"WlrootsTitleAndAppIdChanges", Backend::Wlroots, [](FakeCompositor& c) { open(c, "a", "A", {kActivated}); },
     {{[](FakeCompositor& c) {
           c.set_title(1, "A2");
           c.set_app_id(1, "a2");
       },
       sends("a2", "A2")}}},
    {"WlrootsClosingTheCurrentWindow", Backend::Wlroots, [](FakeCompositor& c) { open(c, "a", "A", {kActivated}); },
     {{[](FakeCompositor& c) { c.close_window(1); }, kSendsNothing},
      {{}, kSendsNothing},
      {[](FakeCompositor& c) { open(c, "b", "B", {kActivated}); }, sends("b", "B")}}},
    {"WlrootsFinishedManagerKeepsTheTable", Backend::Wlroots,
     [](FakeCompositor& c) { open(c, "a", "A", {kActivated}); },
     {{[](FakeCompositor& c) { c.finish_managers(); }, sends("a", "A")}}},
    {"WlrootsNoWindowActive", Backend::Wlroots, [](FakeCompositor& c) { open(c, "a", "A"); },
     {{{}, kSendsNothing}}},
    // Whatever bytes arrive, the heartbeat is JSON: each maximal broken
    // sequence of UTF-8 becomes one U+FFFD.
    {"WlrootsAnyBytes", Backend::Wlroots,
     [](FakeCompositor& c) {
         open(c, "\"q\" \\ \x01\t\xc5\xbe", "caf\xe9 \xff\xfe \xf0\x9f\x98\x80 end \xe2\x82", {kActivated});
     },
     {{{},
       sends("\"q\" \\ \x01\t\xc5\xbe",
             "caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd \xf0\x9f\x98\x80 end \xef\xbf\xbd")}}},

    // COSMIC: the first activation is current at once, later ones at done.
    {"CosmicFirstActivationIsCurrentAtOnce", Backend::Cosmic,
     [](FakeCompositor& c) {
         open(c, "files", "Files");
         open(c, "edit", "Editor", {kActivated});
     },
     {{{}, sends("edit", "Editor")}}},
    {"CosmicFocusMovesOnDone", Backend::Cosmic,
     [](FakeCompositor& c) {
         open(c, "a", "A", {kActivated});
         open(c, "b", "B");
     },
     {{{}, sends("a", "A")},
      {[](FakeCompositor& c) {
           c.set_state(1, {});
           c.set_state(2, {kActivated});
       },
       sends("a", "A")},
      {[](FakeCompositor& c) { c.cosmic_done(); }, sends("b", "B")}}},
    {"CosmicNoActiveWindowAtDoneSendsNothing", Backend::Cosmic,
     [](FakeCompositor& c) { open(c, "a", "A", {kActivated}); },
     {{{}, sends("a", "A")},
      {[](FakeCompositor& c) {
           c.set_state(1, {});
           c.cosmic_done();
       },
       kSendsNothing},
      {[](FakeCompositor& c) { c.set_state(1, {kActivated}); }, kSendsNothing},
      {[](FakeCompositor& c) { c.cosmic_done(); }, sends("a", "A")}}},
    {"CosmicClosingTheCurrentWindowDoesNotWaitForDone", Backend::Cosmic,
     [](FakeCompositor& c) { open(c, "a", "A", {kActivated}); },
     {{{}, sends("a", "A")}, {[](FakeCompositor& c) { c.close_window(1); }, kSendsNothing}}},
    {"CosmicTitlesComeFromTheStandardHandle", Backend::Cosmic,
     [](FakeCompositor& c) { open(c, "a", "A", {kActivated}); },
     {{[](FakeCompositor& c) {
           c.set_title(1, "A2");
           c.set_app_id(1, "a2");
       },
       sends("a2", "A2")}}},
    {"CosmicActivatedBeforeAnyTitle", Backend::Cosmic,
     [](FakeCompositor& c) { c.set_state(c.create_window(), {kActivated}); }, {{{}, sends("unknown", "unknown")}}},
    {"CosmicFinishedListKeepsTheTable", Backend::Cosmic, [](FakeCompositor& c) { open(c, "a", "A", {kActivated}); },
     {{{}, sends("a", "A")}, {[](FakeCompositor& c) { c.finish_managers(); }, sends("a", "A")}}},
    {"CosmicNoWindowActive", Backend::Cosmic, [](FakeCompositor& c) { open(c, "a", "A"); },
     {{[](FakeCompositor& c) { c.cosmic_done(); }, kSendsNothing}}},
};

INSTANTIATE_TEST_SUITE_P(Scripts, WindowEvents, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return info.param.name; });

// No focused window is said once when the state begins, not on every
// iteration while it lasts.
TEST_F(WindowWatcherTest, WlrootsSaysOnceThatNoWindowHasTheFocus) {
    FakeCompositor& compositor = start_compositor(globals_for(Backend::Wlroots));
    open(compositor, "a", "A");
    auto report = report_client();
    LogCapture log("watchers::watchers::wl_foreign_toplevel_management");
    auto watcher = create(Backend::Wlroots, report);
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    auto iterate = [&] {
        auto result = run((*watcher)->run_iteration(report));
        ASSERT_TRUE(result) << result.error().full_text();
    };
    iterate();
    iterate();
    EXPECT_EQ(log.count(spdlog::level::debug, "No window has the focus"), 1U);
    compositor.set_state(1, {kActivated});
    iterate();
    compositor.set_state(1, {});
    iterate();
    iterate();
    EXPECT_EQ(log.count(spdlog::level::debug, "No window has the focus"), 2U);
    EXPECT_EQ(heartbeats("kv-watcher-window_").size(), 1U);
}

class ClosedWindows : public WindowWatcherTest, public ::testing::WithParamInterface<Backend> {};

// Events that a compositor still sends for a closed window are logged and
// dropped; the handles are destroyed once the round trip is over.
TEST_P(ClosedWindows, LateEventsAreDroppedAndHandlesDestroyed) {
    const Backend backend = GetParam();
    FakeCompositor& compositor = start_compositor(globals_for(backend));
    open(compositor, "a", "A", {kActivated});
    auto report = report_client();
    LogCapture log(backend == Backend::Wlroots ? "watchers::watchers::wl_foreign_toplevel_management"
                                               : "watchers::watchers::wl_cosmic_toplevel_management");
    auto watcher = create(backend, report);
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    ASSERT_TRUE(run((*watcher)->run_iteration(report)));

    compositor.close_window(1);
    compositor.set_title(1, "late");
    compositor.set_state(1, {kActivated});
    run((*watcher)->run_iteration(report));

    const std::vector<std::string> destroyed =
        backend == Backend::Wlroots
            ? std::vector<std::string>{"zwlr_foreign_toplevel_handle_v1.destroy"}
            : std::vector<std::string>{"zcosmic_toplevel_handle_v1.destroy", "ext_foreign_toplevel_handle_v1.destroy"};
    for (const auto& request : destroyed) EXPECT_TRUE(compositor.wait_for_request(request)) << request;
    EXPECT_EQ(log.count("Window is closed: "), 1U);
    if (backend == Backend::Wlroots) {
        EXPECT_EQ(log.count("Window is not found: "), 2U);  // the late title and state
    } else {
        EXPECT_EQ(log.count("Window is not found: "), 1U);  // the late title
        EXPECT_EQ(log.count("Cosmic handle event for unknown handle: "), 1U);
    }
    EXPECT_EQ(heartbeats("kv-watcher-window_").size(), 1U);  // the late activation made nothing current
}

INSTANTIATE_TEST_SUITE_P(Backends, ClosedWindows, ::testing::Values(Backend::Wlroots, Backend::Cosmic),
                         [](const auto& info) { return name(info.param); });

TEST_F(WindowWatcherTest, CosmicLogsTheChangeOfActiveWindow) {
    FakeCompositor& compositor = start_compositor(globals_for(Backend::Cosmic));
    open(compositor, "a", "A", {kActivated});
    open(compositor, "b", "B");
    auto report = report_client();
    LogCapture log("watchers::watchers::wl_cosmic_toplevel_management");
    auto watcher = create(Backend::Cosmic, report);
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    ASSERT_TRUE(run((*watcher)->run_iteration(report)));
    compositor.set_state(1, {});
    compositor.set_state(2, {kActivated});
    compositor.cosmic_done();
    ASSERT_TRUE(run((*watcher)->run_iteration(report)));
    EXPECT_EQ(log.count("Active window is changed: b - B"), 1U);
    EXPECT_EQ(log.count("Cosmic toplevel info is done, current active window is still active = false, current "
                        "active window id = Some(\"ext_foreign_toplevel_handle_v1@"),
              1U);
}

}  // namespace
}  // namespace wayland_test
