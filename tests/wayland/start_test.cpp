// Starting the four Wayland watchers: what they bind, at which versions, and
// why they refuse to start; and a compositor that goes away under them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/wayland/wayland_fixture.h"
#include "tests/support/log_capture.h"
#include "watchers/src/watchers/wl_cosmic_toplevel_management.h"
#include "watchers/src/watchers/wl_ext_idle_notify.h"
#include "watchers/src/watchers/wl_foreign_toplevel_management.h"
#include "watchers/src/watchers/wl_kwin_idle.h"

namespace wayland_test {
namespace {

using test_support::LogCapture;

enum class Kind { Wlroots, Cosmic, ExtIdle, KdeIdle };

void PrintTo(Kind kind, std::ostream* os) {
    constexpr const char* kNames[] = {"Wlroots", "Cosmic", "ExtIdle", "KdeIdle"};
    *os << kNames[static_cast<int>(kind)];
}

watchers::WatcherFactory factory(Kind kind) {
    using namespace watchers;
    switch (kind) {
        case Kind::Wlroots: return &create_as_watcher<wl_foreign_toplevel_management::WindowWatcher>;
        case Kind::Cosmic: return &create_as_watcher<wl_cosmic_toplevel_management::WindowWatcher>;
        case Kind::ExtIdle: return &create_as_watcher<wl_ext_idle_notify::IdleWatcher>;
        case Kind::KdeIdle: return &create_as_watcher<wl_kwin_idle::IdleWatcher>;
    }
    return nullptr;
}

std::shared_ptr<ReportClient> offline_client() {
    watchers::config::Config config;
    config.no_server = true;
    return ReportClient::offline(std::move(config));
}

struct StartCase {
    std::string name;
    Kind kind;
    std::vector<FakeCompositor::Global> globals;
    std::uint32_t seat_version;
    std::vector<std::string> binds;  // in order
    std::string error;               // the start of its error, when it does not
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class Start : public CompositorTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(Start, BindsTheOfferedVersionsOrFails) {
    const StartCase& c = GetParam();
    FakeCompositor& compositor = start_compositor(c.globals, c.seat_version);
    auto watcher = run(factory(c.kind)(offline_client()));
    if (c.error.empty()) {
        ASSERT_TRUE(watcher) << watcher.error().full_text();
    } else {
        ASSERT_FALSE(watcher);
        EXPECT_TRUE(watcher.error().message().starts_with(c.error)) << watcher.error().full_text();
    }
    EXPECT_EQ(requests_starting("bind "), c.binds);
    watcher = plovik::fail("dropped");
    // Whatever it did, it leaves nothing behind on the compositor.
    EXPECT_TRUE(test_support::wait_until([&] { return compositor.clients() == 0; }));
}

const std::vector<StartCase> kStartCases = {
    {"WlrootsAtVersion3", Kind::Wlroots, {{"zwlr_foreign_toplevel_manager_v1", 3}}, 7,
     {"bind zwlr_foreign_toplevel_manager_v1 3"}, ""},
    {"WlrootsAtVersion2", Kind::Wlroots, {{"zwlr_foreign_toplevel_manager_v1", 2}}, 7,
     {"bind zwlr_foreign_toplevel_manager_v1 2"}, ""},
    {"WlrootsAtVersion1", Kind::Wlroots, {{"zwlr_foreign_toplevel_manager_v1", 1}}, 7,
     {"bind zwlr_foreign_toplevel_manager_v1 1"}, ""},
    {"WlrootsMissing", Kind::Wlroots, {{"org_kde_kwin_idle", 1}}, 7, {},
     "zwlr_foreign_toplevel_manager_v1 is not offered by the compositor"},
    {"WlrootsFirstRoundTripFails", Kind::Wlroots, {{"zwlr_foreign_toplevel_manager_v1", 3, true}}, 7,
     {"bind zwlr_foreign_toplevel_manager_v1 3"}, "Event queue is not processed: Protocol error 0 on "},
    {"CosmicAtVersion3", Kind::Cosmic, {{"ext_foreign_toplevel_list_v1", 1}, {"zcosmic_toplevel_info_v1", 3}}, 7,
     {"bind ext_foreign_toplevel_list_v1 1", "bind zcosmic_toplevel_info_v1 3"}, ""},
    {"CosmicAtVersion2", Kind::Cosmic, {{"ext_foreign_toplevel_list_v1", 1}, {"zcosmic_toplevel_info_v1", 2}}, 7,
     {"bind ext_foreign_toplevel_list_v1 1", "bind zcosmic_toplevel_info_v1 2"}, ""},
    {"CosmicAtVersion1", Kind::Cosmic, {{"ext_foreign_toplevel_list_v1", 1}, {"zcosmic_toplevel_info_v1", 1}}, 7,
     {"bind ext_foreign_toplevel_list_v1 1"},
     "zcosmic_toplevel_info_v1 is offered at version 1, below the lowest supported version 2"},
    {"CosmicWithoutTheStandardList", Kind::Cosmic, {{"zcosmic_toplevel_info_v1", 3}}, 7, {},
     "ext_foreign_toplevel_list_v1 is not offered by the compositor"},
    // The idle watchers bind their manager twice: once to see it is there,
    // once to ask for the notification, which takes the seat.
    {"ExtIdleAtVersion2", Kind::ExtIdle, {{"ext_idle_notifier_v1", 2}}, 8,
     {"bind ext_idle_notifier_v1 2", "bind wl_seat 8", "bind ext_idle_notifier_v1 2"}, ""},
    {"ExtIdleAtVersion1", Kind::ExtIdle, {{"ext_idle_notifier_v1", 1}}, 1,
     {"bind ext_idle_notifier_v1 1", "bind wl_seat 1", "bind ext_idle_notifier_v1 1"}, ""},
    {"ExtIdleMissing", Kind::ExtIdle, {{"org_kde_kwin_idle", 1}}, 7, {},
     "ext_idle_notifier_v1 is not offered by the compositor"},
    {"ExtIdleWithoutSeat", Kind::ExtIdle, {{"ext_idle_notifier_v1", 2}}, 0, {"bind ext_idle_notifier_v1 2"},
     "wl_seat is not offered by the compositor"},
    {"ExtIdleFirstRoundTripFails", Kind::ExtIdle, {{"ext_idle_notifier_v1", 2, true}}, 7,
     {"bind ext_idle_notifier_v1 2"}, "Event queue is not processed: Protocol error 0 on "},
    {"KdeIdle", Kind::KdeIdle, {{"org_kde_kwin_idle", 1}}, 7,
     {"bind org_kde_kwin_idle 1", "bind wl_seat 7", "bind org_kde_kwin_idle 1"}, ""},
    {"KdeIdleMissing", Kind::KdeIdle, {{"ext_idle_notifier_v1", 2}}, 7, {},
     "org_kde_kwin_idle is not offered by the compositor"},
    {"KdeIdleWithoutSeat", Kind::KdeIdle, {{"org_kde_kwin_idle", 1}}, 0, {"bind org_kde_kwin_idle 1"},
     "wl_seat is not offered by the compositor"},
};

INSTANTIATE_TEST_SUITE_P(Compositors, Start, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return info.param.name; });

struct Environment {
    std::string name;
    std::optional<std::string> wayland_display;  // nullopt: unset; "@": the test compositor's socket
    std::optional<std::string> xdg_runtime_dir;  // "@": the test compositor's directory
};
void PrintTo(const Environment& e, std::ostream* os) { *os << e.name; }

class Connect : public CompositorTest, public ::testing::WithParamInterface<Environment> {};

// Only the compositor the environment names is used, never a guessed one.
TEST_P(Connect, NeedsTheCompositorTheEnvironmentNames) {
    const Environment& e = GetParam();
    const std::string socket = start_compositor({{"zwlr_foreign_toplevel_manager_v1", 3}}).socket_path();
    const std::string directory = socket.substr(0, socket.rfind('/'));
    auto resolve = [&](const std::string& value, const std::string& here) { return value == "@" ? here : value; };
    ::unsetenv("WAYLAND_DISPLAY");
    if (e.wayland_display) ::setenv("WAYLAND_DISPLAY", resolve(*e.wayland_display, socket).c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    if (e.xdg_runtime_dir) ::setenv("XDG_RUNTIME_DIR", resolve(*e.xdg_runtime_dir, directory).c_str(), 1);

    auto watcher = run(factory(Kind::Wlroots)(offline_client()));
    const bool reachable = e.wayland_display == "@" || (e.wayland_display == "wayland-0" && e.xdg_runtime_dir);
    if (reachable) {
        EXPECT_TRUE(watcher) << watcher.error().full_text();
    } else {
        ASSERT_FALSE(watcher);
        EXPECT_EQ(watcher.error().message(), "Unable to connect to Wayland compositor");
    }
}

INSTANTIATE_TEST_SUITE_P(Environments, Connect,
                         ::testing::Values(Environment{"AbsolutePath", "@", std::nullopt},
                                           Environment{"NameInRuntimeDirectory", "wayland-0", "@"},
                                           Environment{"NothingSet", std::nullopt, "@"},
                                           Environment{"NoSuchSocket", "/nonexistent/wayland-0", "@"},
                                           Environment{"NameWithoutRuntimeDirectory", "wayland-0", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// libwayland's own complaints reach the log, as warnings of the connection
// module, and not standard error, where they would stand outside the log's
// format (and be printed once per candidate in a listing).
TEST_F(CompositorTest, LibraryMessagesGoToTheLogNotStandardError) {
    test_support::ScopedEnv env{{"WAYLAND_DISPLAY", "wayland-0"}, {"WAYLAND_SOCKET", std::nullopt},
                                {"XDG_RUNTIME_DIR", std::nullopt}};
    LogCapture log("watchers::watchers::wl_connection");
    test_support::TempDir dir;
    const std::filesystem::path captured = dir.path() / "stderr";
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    auto watcher = run(factory(Kind::Wlroots)(offline_client()));
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);

    ASSERT_FALSE(watcher);
    EXPECT_EQ(log.count(spdlog::level::warn, "XDG_RUNTIME_DIR is invalid or not set in the environment."), 1U)
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(test_support::read_file(captured), "");
}

struct Selection {
    std::string name;
    watchers::WatcherType type;
    std::vector<FakeCompositor::Global> globals;
    std::string selected;
};

void PrintTo(const Selection& s, std::ostream* os) { *os << s.name; }

class Select : public CompositorTest, public ::testing::WithParamInterface<Selection> {};

// The Wayland rows of the candidate lists, in their order: the first whose
// protocol the compositor offers is selected.
TEST_P(Select, TheFirstOfferedProtocolWins) {
    const Selection& s = GetParam();
    start_compositor(s.globals);
    LogCapture log("watchers::watchers");
    auto watcher = run(watchers::filter_first_supported(offline_client(), s.type, watchers::candidates(s.type)));
    ASSERT_NE(watcher, nullptr);
    EXPECT_EQ(log.count("Selected watcher: "), 1U);
    EXPECT_EQ(log.count("Selected watcher: " + s.selected), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Compositors, Select,
    ::testing::Values(
        Selection{"WlrootsBeforeCosmic",
                  watchers::WatcherType::ActiveWindow,
                  {{"ext_foreign_toplevel_list_v1", 1},
                   {"zcosmic_toplevel_info_v1", 3},
                   {"zwlr_foreign_toplevel_manager_v1", 3}},
                  "Wayland window (wlr-foreign-toplevel-management-unstable-v1)"},
        Selection{"Cosmic",
                  watchers::WatcherType::ActiveWindow,
                  {{"ext_foreign_toplevel_list_v1", 1}, {"zcosmic_toplevel_info_v1", 3}},
                  "Cosmic Wayland window (cosmic-toplevel-info-unstable-v1)"},
        Selection{"ExtIdleBeforeKde",
                  watchers::WatcherType::Idle,
                  {{"org_kde_kwin_idle", 1}, {"ext_idle_notifier_v1", 2}},
                  "Wayland idle (ext-idle-notify-v1)"},
        Selection{"Kde", watchers::WatcherType::Idle, {{"org_kde_kwin_idle", 1}}, "Wayland idle (KDE)"}),
    [](const auto& info) { return info.param.name; });

class GoneCompositor : public CompositorTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(GoneCompositor, EveryIterationFailsAndNothingCrashes) {
    start_compositor({{"zwlr_foreign_toplevel_manager_v1", 3},
                      {"ext_foreign_toplevel_list_v1", 1},
                      {"zcosmic_toplevel_info_v1", 3},
                      {"ext_idle_notifier_v1", 2},
                      {"org_kde_kwin_idle", 1}});
    auto report = offline_client();
    auto watcher = run(factory(GetParam())(report));
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    compositor_.reset();
    for (int i = 0; i < 3; ++i) {
        auto result = run((*watcher)->run_iteration(report));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message().starts_with("Event queue is not processed: ")) << result.error().message();
    }
}

INSTANTIATE_TEST_SUITE_P(Watchers, GoneCompositor,
                         ::testing::Values(Kind::Wlroots, Kind::Cosmic, Kind::ExtIdle, Kind::KdeIdle),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

}  // namespace
}  // namespace wayland_test
