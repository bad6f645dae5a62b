// The agent as a process against the test compositor, with logind faked on a
// private system bus.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "tests/agent/agent.h"
#include "tests/fakes/fake_compositor.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/session_bus.h"
#include "tests/support/support.h"

namespace wayland_test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fakes::FakeCompositor;
using nlohmann::json;
using test_support::wait_until;

constexpr std::uint32_t kActivated = 2;

// The data of the heartbeats sent so far to the bucket whose name starts so.
std::vector<json> sent(const fakes::RecordingServer& server, const std::string& bucket_prefix) {
    std::vector<json> out;
    for (const auto& body : server.heartbeat_bodies(bucket_prefix)) out.push_back(json::parse(body)["data"]);
    return out;
}

// A compositor that restarts on its socket is followed again by both
// watchers, quietly, and counts as back; when it then goes for good and
// logind has the session ended, the agent ends at once, status 0, saying so.
TEST(CompositorAgent, FollowsACompositorThatRestartsAndEndsWithOneGoneForGood) {
    test_support::SystemBus system_bus;
    test_support::SessionPeers logind(FAKE_SESSION_PEERS, system_bus.address(), {"logind"});
    test_support::TempDir runtime;
    const std::string socket = (runtime.path() / "wayland-0").string();
    const std::vector<FakeCompositor::Global> globals{{"zwlr_foreign_toplevel_manager_v1", 3},
                                                      {"ext_idle_notifier_v1", 2}};
    const auto start_compositor = [&](const std::string& app) {
        auto compositor = std::make_unique<FakeCompositor>(globals, 7, socket);
        const int window = compositor->create_window();
        compositor->set_app_id(window, app);
        compositor->set_title(window, app);
        compositor->set_state(window, {kActivated});
        compositor->send_done(window);
        return compositor;
    };
    const auto last_app = [&](const fakes::RecordingServer& server) {
        const auto windows = sent(server, "kv-watcher-window_");
        return windows.empty() ? json() : windows.back()["app"];
    };
    auto compositor = start_compositor("first");
    fakes::RecordingServer server;
    agent_test::Agent home;
    auto agent = home.start({"--port", std::to_string(server.port()), "--poll-time-idle", "1", "-v"},
                            {{"WAYLAND_DISPLAY", socket},
                             {"XDG_SESSION_TYPE", "wayland"},
                             {"DBUS_SYSTEM_BUS_ADDRESS", system_bus.address()}});
    ASSERT_TRUE(wait_until([&] { return last_app(server) == "first"; })) << agent->out();

    compositor.reset();
    ASSERT_TRUE(agent->wait_for_output("Error on active window iteration")) << agent->out();
    ASSERT_TRUE(agent->wait_for_output("Error on idle iteration")) << agent->out();
    // Away for some periods of both watchers: its length is the stimulus.
    std::this_thread::sleep_for(4s);
    compositor = start_compositor("second");
    EXPECT_TRUE(compositor->wait_for_request("get_idle_notification 180000")) << agent->out();
    ASSERT_TRUE(wait_until([&] { return last_app(server) == "second"; })) << agent->out();
    const auto idle_beats = sent(server, "kv-watcher-afk_").size();
    EXPECT_TRUE(wait_until([&] { return sent(server, "kv-watcher-afk_").size() > idle_beats; })) << agent->out();
    EXPECT_TRUE(agent->wait_for_output("The active window iteration works again")) << agent->out();
    EXPECT_TRUE(agent->wait_for_output("The idle iteration works again")) << agent->out();
    ASSERT_TRUE(agent->running()) << agent->out();
    // Quietly: one error line of each watcher for the whole absence.
    for (const char* error : {"Error on active window iteration", "Error on idle iteration"}) {
        EXPECT_EQ(test_support::occurrences(agent->out(), error), 1u) << agent->out();
    }

    auto bus = sdbus::createSessionBusConnectionWithAddress(system_bus.address());
    auto manager = sdbus::createProxy(*bus, "org.freedesktop.login1", "/org/freedesktop/login1");
    manager->callMethod("TerminateSession").onInterface("org.freedesktop.login1.Manager").withArguments("c1"s);
    compositor.reset();
    ASSERT_EQ(agent->wait(30s), 0) << agent->out();
    EXPECT_NE(agent->out().find("] The Wayland compositor at " + socket +
                                " is gone and its logind session has ended; exiting\n"),
              std::string::npos)
        << agent->out();
}

}  // namespace
}  // namespace wayland_test
