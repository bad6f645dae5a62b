// The agent as a process while the peers it depends on fail under it: the
// activity server, the X server, the Wayland compositor, the session bus; and
// signals at every stage of its life. Each test checks that the agent lives on (or ends exactly as it
// should), says what went wrong, and picks up again once the peer is back.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "tests/agent/agent.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/reporting.h"
#include "tests/support/session_bus.h"
#include "tests/support/support.h"
#include "tests/wayland/sway.h"
#include "tests/x11/xvfb.h"

namespace {

using test_support::occurrences;

using namespace std::chrono_literals;
using namespace std::string_literals;
using fakes::RecordingServer;
using fakes::ReplyMode;
using test_support::Process;
using test_support::wait_until;

constexpr std::string_view kWindowError = "ERROR watchers::watchers] Error on active window iteration: ";
constexpr std::string_view kWindowTimeout = "ERROR watchers::watchers] Timeout on active window iteration after ";
constexpr std::string_view kIdleError = "ERROR watchers::watchers] Error on idle iteration: ";
constexpr std::string_view kIdleTimeout = "ERROR watchers::watchers] Timeout on idle iteration after ";
// Written on every failed iteration with -vvv; the error lines themselves are
// written once for a run of the same trouble.
constexpr std::string_view kWindowFailed = "DEBUG watchers::watchers] The active window iteration failed";
constexpr std::string_view kIdleFailed = "DEBUG watchers::watchers] The idle iteration failed";
constexpr std::string_view kRetry = "Failed to connect on attempt #";

std::string signal_name(int sig) { return sig == SIGTERM ? "SIGTERM" : "SIGINT"; }
std::string signal_test_name(const ::testing::TestParamInfo<int>& info) { return signal_name(info.param); }

// Heartbeats the server has received for the bucket whose name starts so.
std::size_t count_heartbeats(const RecordingServer& server, std::string_view bucket_prefix) {
    return test_support::heartbeats(server, bucket_prefix).size();
}

// The agent under a private X server with one focused window, reporting to
// the recording server.
class AgentUnderX : public ::testing::Test {
protected:
    AgentUnderX() {
        display_.set_active_window(display_.create_window({.wm_class = "term\0Term\0"s, .title = "shell"}));
    }

    std::unique_ptr<Process> start(std::vector<std::string> args,
                                   std::map<std::string, std::optional<std::string>> env = {}) {
        // The live path's faults; what the spool makes of them is tests/spool's.
        args.insert(args.begin(), {"--port", std::to_string(server_.port()), "--no-spool"});
        env["DISPLAY"] = xvfb_.display();
        return agent_.start(std::move(args), std::move(env));
    }

    std::size_t heartbeats(std::string_view bucket_prefix) const { return count_heartbeats(server_, bucket_prefix); }
    std::size_t window_heartbeats() const { return heartbeats("kv-watcher-window_"); }

    x11_test::Xvfb xvfb_;
    x11_test::DisplayClient display_{xvfb_.display()};
    RecordingServer server_;
    agent_test::Agent agent_;
};

TEST_F(AgentUnderX, OutlivesTheServerAndReportsAgainOnceItIsBack) {
    auto agent = start({"-v"});
    ASSERT_TRUE(wait_until([&] { return window_heartbeats() >= 2; })) << agent->out();

    server_.stop();
    EXPECT_TRUE(agent->wait_for_output(std::string(kRetry) + "0, retrying: ")) << agent->out();
    EXPECT_TRUE(agent->wait_for_output(std::string(kWindowTimeout) + "1s\n")) << agent->out();
    ASSERT_TRUE(agent->running());

    // With a period of 1 s the iteration that met the refusal is cut off at
    // 1 s; the next one, 1 s later, finds the server.
    const std::size_t before = window_heartbeats();
    server_.start();
    EXPECT_TRUE(wait_until([&] { return window_heartbeats() > before; })) << agent->out();
    EXPECT_TRUE(agent->running());
}

// A server that is there but answers badly: each iteration says so, and the
// next one tries again on a fresh connection.
struct BadServer {
    const char* name;
    ReplyMode mode;
    int status;
    std::string_view logged;
};

std::ostream& operator<<(std::ostream& out, const BadServer& server) { return out << server.name; }

class AgentWithABadServer : public AgentUnderX, public ::testing::WithParamInterface<BadServer> {};

TEST_P(AgentWithABadServer, LogsEachFailedIterationAndKeepsTrying) {
    auto agent = start({});
    ASSERT_TRUE(wait_until([&] { return window_heartbeats() >= 1; })) << agent->out();

    server_.set_status(GetParam().status);
    server_.set_mode(GetParam().mode);
    const std::size_t before = window_heartbeats();
    EXPECT_TRUE(agent->wait_for_output(std::string(GetParam().logged))) << agent->out();
    EXPECT_TRUE(wait_until([&] { return window_heartbeats() >= before + 3; })) << agent->out();
    EXPECT_TRUE(agent->running()) << agent->err();
    // Requests given up on take their connections with them.
    EXPECT_LE(server_.open_connections(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AgentWithABadServer,
    ::testing::Values(BadServer{"status_500", ReplyMode::Answer, 500, kWindowError},
                      BadServer{"closes_mid_answer", ReplyMode::CloseMidAnswer, 200, kWindowError},
                      BadServer{"never_answers", ReplyMode::NeverAnswer, 200, kWindowTimeout}),
    [](const auto& info) { return std::string(info.param.name); });

// What many failed iterations leave behind is measured in leak_test.cpp,
// where the loop runs thousands of them a second.
TEST_F(AgentUnderX, ReconnectsWhileTheXServerIsDownAndResumesAfter) {
    auto agent = start({"-vvv"});
    // Both watchers connected: on a loaded machine one may come up well after the other.
    ASSERT_TRUE(wait_until([&] { return heartbeats("kv-watcher-afk_") >= 1 && window_heartbeats() >= 1; }))
        << agent->out();

    xvfb_.kill();
    // Each iteration tries a new connection and fails; the error is written once.
    ASSERT_TRUE(wait_until([&] { return occurrences(agent->out(), kWindowFailed) >= 2; })) << agent->out();
    EXPECT_EQ(occurrences(agent->out(), "Failed to reconnect to X11: "), 1u) << agent->out();
    EXPECT_NE(agent->out().find(std::string(kWindowError)), std::string::npos) << agent->out();
    ASSERT_TRUE(agent->running()) << agent->err();

    xvfb_.restart();
    const std::size_t idle_before = heartbeats("kv-watcher-afk_");
    x11_test::DisplayClient again(xvfb_.display());
    again.set_active_window(again.create_window({.wm_class = "after\0After\0"s, .title = "back"}));
    EXPECT_TRUE(agent->wait_for_output("Changed window app_id=\"After\", title=\"back\"")) << agent->out();
    // Said at the level of the failures it ends.
    EXPECT_NE(agent->out().find("ERROR watchers::watchers::x11_connection] Reconnected to X11"), std::string::npos)
        << agent->out();
    EXPECT_TRUE(wait_until([&] { return heartbeats("kv-watcher-afk_") > idle_before; })) << agent->out();
}

TEST_F(AgentUnderX, OutlivesTheReaderOfItsLog) {
    // Standard output on a pipe whose reader is gone, as when the program the
    // agent's output was piped into has ended.
    int log_pipe[2];
    ASSERT_EQ(::pipe(log_pipe), 0);
    ::close(log_pipe[0]);
    auto started = agent_.start({"--port", std::to_string(server_.port()), "-vv"}, {{"DISPLAY", xvfb_.display()}},
                                {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&" + std::to_string(log_pipe[1])});
    Process& agent = *started;
    ::close(log_pipe[1]);

    EXPECT_TRUE(wait_until([&] { return window_heartbeats() >= 2 || !agent.running(); })) << agent.err();
    ASSERT_TRUE(agent.running()) << "ended with " << agent.wait(0ms).value_or(-1);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
}

TEST(CompositorKilled, TheAgentLivesOnAndEndsOnSignal) {
    wayland_test::Sway sway;
    sway.open_window("plovik-fault", "Before");
    RecordingServer server;
    agent_test::Agent home;
    auto agent = home.start({"--port", std::to_string(server.port()), "--poll-time-idle", "1", "-vvv"},
                            {{"WAYLAND_DISPLAY", sway.socket_path()}, {"XDG_SESSION_TYPE", "wayland"}});
    ASSERT_TRUE(agent->wait_for_output("Starting active window watcher")) << agent->out();
    ASSERT_TRUE(agent->wait_for_output("Starting idle watcher")) << agent->out();

    // The connection is never reopened: every iteration from now on fails.
    sway.kill();
    const std::string window_error = std::string(kWindowError) + "Event queue is not processed: ";
    EXPECT_TRUE(wait_until([&] { return occurrences(agent->out(), kWindowFailed) >= 2; })) << agent->out();
    EXPECT_EQ(occurrences(agent->out(), window_error), 1u) << agent->out();
    EXPECT_TRUE(agent->wait_for_output(std::string(kIdleError) + "Event queue is not processed: ")) << agent->out();
    ASSERT_TRUE(agent->running()) << agent->err();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->err();
}

// A display server that stops answering (suspended, swapped out, stuck in a
// driver) costs each iteration its time limit, never the agent: both tasks
// log their time-outs, reporting picks up by itself once the server answers
// again, and a signal ends the agent at once while it is stopped.
struct StoppedPeer {
    const char* name;
    bool wayland;
    int signal;
};

std::ostream& operator<<(std::ostream& out, const StoppedPeer& peer) { return out << peer.name; }

class PeerStopped : public ::testing::TestWithParam<StoppedPeer> {};

TEST_P(PeerStopped, IterationsTimeOutSignalsEndTheAgentAndReportingResumes) {
    const StoppedPeer& peer = GetParam();
    std::unique_ptr<x11_test::Xvfb> xvfb;
    std::unique_ptr<x11_test::DisplayClient> display;
    std::unique_ptr<wayland_test::Sway> sway;
    std::map<std::string, std::optional<std::string>> env;
    if (peer.wayland) {
        sway = std::make_unique<wayland_test::Sway>();
        sway->open_window("plovik-stopped", "Before");
        env = {{"WAYLAND_DISPLAY", sway->socket_path()}, {"XDG_SESSION_TYPE", "wayland"}};
    } else {
        xvfb = std::make_unique<x11_test::Xvfb>();
        display = std::make_unique<x11_test::DisplayClient>(xvfb->display());
        display->set_active_window(display->create_window({.wm_class = "term\0Term\0"s, .title = "shell"}));
        env = {{"DISPLAY", xvfb->display()}};
    }
    auto stop = [&] { peer.wayland ? sway->stop() : xvfb->stop(); };
    auto resume = [&] { peer.wayland ? sway->resume() : xvfb->resume(); };
    RecordingServer server;
    agent_test::Agent home;
    auto agent = home.start({"--port", std::to_string(server.port()), "--poll-time-idle", "1", "-v"}, env);
    auto heartbeats = [&] {
        return std::pair(count_heartbeats(server, "kv-watcher-window_"), count_heartbeats(server, "kv-watcher-afk_"));
    };
    // Whether the output written since `from` holds the line `times` times.
    auto logged_since = [&](std::size_t from, std::string_view line, std::size_t times = 1) {
        return occurrences(std::string_view(agent->out()).substr(from), line) >= times;
    };
    ASSERT_TRUE(wait_until([&] { return heartbeats().first >= 1 && heartbeats().second >= 1; })) << agent->out();

    stop();
    std::size_t from = agent->out().size();
    EXPECT_TRUE(wait_until([&] {
        return logged_since(from, std::string(kWindowTimeout) + "1s\n") &&
               logged_since(from, std::string(kIdleTimeout) + "1s\n");
    })) << agent->out();
    ASSERT_TRUE(agent->running()) << agent->err();

    const auto [windows, idles] = heartbeats();
    resume();
    EXPECT_TRUE(wait_until([&] { return heartbeats().first > windows && heartbeats().second > idles; }))
        << agent->out();
    // Said once the iteration that sent it has ended, just after the server has it.
    EXPECT_TRUE(wait_until([&] { return logged_since(from, "ERROR watchers::watchers] The active window iteration works again"); }))
        << agent->out();

    // Stopped again, in the middle of an iteration's wait.
    stop();
    from = agent->out().size();
    ASSERT_TRUE(wait_until([&] { return logged_since(from, kWindowTimeout); })) << agent->out();
    agent->signal(peer.signal);
    // The peer stays stopped: an agent that waited for it would never end.
    EXPECT_EQ(agent->wait(), 0) << agent->out() << agent->err();
    resume();
}

INSTANTIATE_TEST_SUITE_P(Faults, PeerStopped,
                         ::testing::Values(StoppedPeer{"XvfbSIGTERM", false, SIGTERM},
                                           StoppedPeer{"XvfbSIGINT", false, SIGINT},
                                           StoppedPeer{"SwaySIGTERM", true, SIGTERM},
                                           StoppedPeer{"SwaySIGINT", true, SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fake KWin of tests/fakes on the bus, set up through its control object.
class FakeKWin {
public:
    explicit FakeKWin(const std::string& bus_address)
        : bus_(sdbus::createSessionBusConnectionWithAddress(bus_address)) {
        Process::Options options;
        options.argv = {FAKE_KWIN, bus_address};
        process_ = std::make_unique<Process>(std::move(options));
        if (!process_->wait_for_output("ready")) ADD_FAILURE() << "fake KWin did not start: " << process_->err();
    }

    template <class... Args>
    void configure(const std::string& method, const Args&... args) {
        control()->callMethod(method).onInterface("org.plovik.test.FakeKWin").withArguments(args...);
    }

    // Has KWin call the agent back, as the script does; "" or the error's name.
    std::string notify(const std::string& caption, const std::string& resource_class, const std::string& name) {
        std::string error;
        control()
            ->callMethod("Notify")
            .onInterface("org.plovik.test.FakeKWin")
            .withArguments(caption, resource_class, name)
            .storeResultsTo(error);
        return error;
    }

    // Every call KWin received so far: the method and its arguments.
    std::vector<std::string> calls() {
        std::vector<std::string> calls;
        control()->callMethod("Calls").onInterface("org.plovik.test.FakeKWin").storeResultsTo(calls);
        return calls;
    }

    // The calls whose method is this one.
    std::size_t count(std::string_view method) {
        std::size_t n = 0;
        for (const auto& call : calls()) n += call.substr(0, call.find(' ')) == method ? 1 : 0;
        return n;
    }

private:
    std::unique_ptr<sdbus::IProxy> control() { return sdbus::createProxy(*bus_, "org.kde.KWin", "/Control"); }

    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<Process> process_;
};

// The agent on a private session bus, its temporary directory its own, idle
// times read from a fake Mutter.
class AgentOnABus : public test_support::SessionBusFixture {
protected:
    std::unique_ptr<Process> start(std::map<std::string, std::optional<std::string>> env,
                                   std::vector<std::string> options = {"--poll-time-idle", "1", "-vv"}) {
        env["DBUS_SESSION_BUS_ADDRESS"] = bus_address();
        env["TMPDIR"] = tmp_.path().string();
        options.insert(options.begin(), {"--port", std::to_string(server_.port())});
        return agent_.start(std::move(options), std::move(env));
    }
    std::size_t heartbeats(std::string_view bucket_prefix) const { return count_heartbeats(server_, bucket_prefix); }

    // The titles of the window heartbeats so far, in order.
    std::vector<std::string> window_titles() const {
        std::vector<std::string> titles;
        for (const auto& request : server_.requests()) {
            if (request.target.starts_with("/api/0/buckets/kv-watcher-window_") &&
                request.target.find("/heartbeat?") != std::string::npos) {
                titles.push_back(nlohmann::json::parse(request.body).at("data").at("title").get<std::string>());
            }
        }
        return titles;
    }

    bool reports_title(const std::string& title) const {
        const auto titles = window_titles();
        return std::ranges::find(titles, title) != titles.end();
    }

    test_support::ScriptedService idle_monitor_{FAKE_MUTTER_IDLE_MONITOR, bus_address(), "t 0"};
    test_support::TempDir tmp_;
    RecordingServer server_;
    agent_test::Agent agent_;
};

// A desktop whose services are faked on the bus; the bus daemon is then
// killed under the agent.
struct BusDesktop {
    const char* name;
    const char* window_watcher;
    std::map<std::string, std::optional<std::string>> env;
    std::string_view window_failure;  // logged once the bus is gone
};

std::ostream& operator<<(std::ostream& out, const BusDesktop& desktop) { return out << desktop.name; }

class BusDaemonKilled : public AgentOnABus, public ::testing::WithParamInterface<BusDesktop> {};

TEST_P(BusDaemonKilled, TheAgentLivesOnAndSaysSo) {
    test_support::ScriptedService shell(FAKE_GNOME_SHELL, bus_address(), R"(s {"title":"Inbox","wm_class":"mail"})");
    FakeKWin kwin(bus_address());
    kwin.configure("SetActiveWindow", "Editor"s, "org.kde.kate"s, "kate"s);

    auto agent = start(GetParam().env, {"--poll-time-idle", "1", "-vvv"});
    ASSERT_TRUE(agent->wait_for_output("Selected watcher: "s + GetParam().window_watcher)) << agent->out();
    ASSERT_TRUE(wait_until([&] { return heartbeats("kv-watcher-window_") >= 1 && heartbeats("kv-watcher-afk_") >= 1; }))
        << agent->out();

    stop_bus();
    EXPECT_TRUE(agent->wait_for_output("The D-Bus connection was lost: ")) << agent->out();
    EXPECT_TRUE(agent->wait_for_output(std::string(kIdleError))) << agent->out();
    ASSERT_TRUE(agent->wait_for_output(std::string(GetParam().window_failure))) << agent->out();
    // Iterations go on, and the last window is not reported as current.
    const std::size_t sent = heartbeats("kv-watcher-window_");
    const std::size_t idle_errors = occurrences(agent->out(), kIdleFailed);
    EXPECT_TRUE(wait_until([&] { return occurrences(agent->out(), kIdleFailed) >= idle_errors + 2; }))
        << agent->out();
    EXPECT_EQ(heartbeats("kv-watcher-window_"), sent) << agent->out();
    ASSERT_TRUE(agent->running()) << agent->err();

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->err();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BusDaemonKilled,
    // KWin cannot reach the agent any more: its last window is not current.
    ::testing::Values(BusDesktop{"kwin",
                                 "KWin window (script)",
                                 {{"XDG_SESSION_TYPE", "wayland"}},
                                 "KWin is not on the session bus (the connection to the bus was lost)"},
                      BusDesktop{"gnome",
                                 "Gnome window (extension)",
                                 {{"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
                                 kWindowError}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentOnABus, KWinNotifyingWithoutPauseWhileIterationsRun) {
    // Iterations take and drop the slot's lock while the callback thread
    // stores each notification under it.
    FakeKWin kwin(bus_address());
    auto agent = start({{"XDG_SESSION_TYPE", "wayland"}}, {"--poll-time-idle", "1", "-vvv"});
    ASSERT_TRUE(agent->wait_for_output("Selected watcher: KWin window (script)")) << agent->out();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(kwin.notify("caption " + std::to_string(i), "org.kde.kate", "kate"), "") << agent->out();
    }
    EXPECT_TRUE(agent->wait_for_output("caption: \"caption 199\"")) << agent->out();
    ASSERT_TRUE(agent->running()) << agent->err();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->err();
}

TEST_F(AgentOnABus, KWinLeavingStopsTheReportsAndTheNextKWinIsGivenTheScript) {
    auto kwin = std::make_unique<FakeKWin>(bus_address());
    auto agent = start({{"XDG_SESSION_TYPE", "wayland"}}, {"--poll-time-idle", "1", "-vvvv"});
    ASSERT_TRUE(agent->wait_for_output("Selected watcher: KWin window (script)")) << agent->out();
    ASSERT_EQ(kwin->notify("Before", "org.kde.konsole", "konsole"), "");
    ASSERT_TRUE(wait_until([&] { return reports_title("Before"); })) << agent->out();

    kwin.reset();  // killed: its name goes with it
    constexpr std::string_view kGone = "KWin is not on the session bus";
    ASSERT_TRUE(agent->wait_for_output(std::string(kGone) + " (")) << agent->out();
    const std::size_t sent = window_titles().size();
    // Iterations go on (their trace line) and send nothing; the loss is told once.
    ASSERT_TRUE(wait_until([&] { return occurrences(agent->out(), kGone) >= 4; })) << agent->out();
    EXPECT_EQ(window_titles().size(), sent);
    EXPECT_EQ(occurrences(agent->out(), std::string(kGone) + " ("), 1u) << agent->out();

    // A new KWin: the script is loaded into it, and what it reports is sent.
    kwin = std::make_unique<FakeKWin>(bus_address());
    ASSERT_TRUE(agent->wait_for_output("KWin is on the session bus again")) << agent->out();
    EXPECT_EQ(kwin->count("run"), 1u);
    ASSERT_EQ(kwin->notify("After", "org.kde.dolphin", "dolphin"), "");
    ASSERT_TRUE(wait_until([&] { return reports_title("After"); })) << agent->out();
    const auto titles = window_titles();
    EXPECT_EQ(std::ranges::count(titles.begin() + static_cast<std::ptrdiff_t>(sent), titles.end(), "Before"), 0)
        << "the old window was reported after KWin left";
    EXPECT_EQ(occurrences(agent->out(), "KWin is on the session bus again"), 1u);

    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->err();
    EXPECT_EQ(kwin->calls().back(), "unloadScript plovik_agent");
}

TEST_F(AgentOnABus, ListingWatchersLeavesTheRunningAgentAlone) {
    FakeKWin kwin(bus_address());
    const std::map<std::string, std::optional<std::string>> env{{"XDG_SESSION_TYPE", "wayland"}};
    auto agent = start(env);
    ASSERT_TRUE(agent->wait_for_output("Selected watcher: KWin window (script)")) << agent->out();

    auto listing = start(env, {"--list-watchers"});
    EXPECT_EQ(listing->wait(), 0) << listing->out();
    EXPECT_NE(listing->out().find("  * KWin window (script): in use by the running agent\n"), std::string::npos)
        << listing->out();
    // The agent's script is still the one and only, and it still reports.
    EXPECT_EQ(kwin.count("unloadScript"), 0u);
    EXPECT_EQ(kwin.count("loadScript"), 1u);
    ASSERT_EQ(kwin.notify("Switched", "org.kde.dolphin", "dolphin"), "");
    EXPECT_TRUE(wait_until([&] { return reports_title("Switched"); })) << agent->out();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->err();
}

TEST_F(AgentOnABus, ASecondAgentForAnotherPortLeavesTheFirstAlone) {
    FakeKWin kwin(bus_address());
    const std::map<std::string, std::optional<std::string>> env{{"XDG_SESSION_TYPE", "wayland"}};
    auto first = start(env);
    ASSERT_TRUE(first->wait_for_output("Selected watcher: KWin window (script)")) << first->out();

    RecordingServer other_server;
    auto second = agent_.start({"--port", std::to_string(other_server.port()), "-vv"},
                               {{"XDG_SESSION_TYPE", "wayland"},
                                {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
                                {"TMPDIR", tmp_.path().string()}});
    EXPECT_TRUE(second->wait_for_output("\"KWin window (script)\": Another agent is using KWin in this session"))
        << second->out();
    // With no other window back end here, the second agent's window task ends.
    EXPECT_TRUE(second->wait_for_output("No active window watcher can run in this session")) << second->out();
    EXPECT_EQ(kwin.count("unloadScript"), 0u);
    EXPECT_EQ(kwin.count("loadScript"), 1u);
    ASSERT_EQ(kwin.notify("Switched", "org.kde.dolphin", "dolphin"), "");
    EXPECT_TRUE(wait_until([&] { return reports_title("Switched"); })) << first->out();
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0) << first->err();
}

class SignalledWhileKWinLoadsTheScript : public AgentOnABus, public ::testing::WithParamInterface<int> {};

TEST_P(SignalledWhileKWinLoadsTheScript, TheAgentEndsAtOnceAndUnloadsIt) {
    FakeKWin kwin(bus_address());
    kwin.configure("SetStall", "run"s, true);  // registered, then started: KWin hangs there

    auto agent = start({{"XDG_SESSION_TYPE", "wayland"}});
    ASSERT_TRUE(wait_until([&] {
        const auto calls = kwin.calls();
        return !calls.empty() && calls.back().starts_with("run ");
    })) << agent->out();
    agent->signal(GetParam());
    // Without the signal the run call would wait for the bus's 25 s.
    EXPECT_EQ(agent->wait(15s), 0) << agent->out();
    EXPECT_EQ(kwin.calls().back(), "unloadScript plovik_agent") << agent->out();
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

INSTANTIATE_TEST_SUITE_P(Faults, SignalledWhileKWinLoadsTheScript, ::testing::Values(SIGTERM, SIGINT),
                         signal_test_name);

// SIGTERM or SIGINT at each stage after start-up.
class Signalled : public ::testing::TestWithParam<int> {
protected:
    RecordingServer server_;
    agent_test::Agent agent_;
};

TEST_P(Signalled, WhileTheBucketsAreRetriedTheSignalEndsTheAgentAsLater) {
    // Start-up ends on a signal as the running agent does: one line, status 0.
    x11_test::Xvfb xvfb;  // something to watch, or the server is never tried
    const std::vector<std::string> args{"--port", std::to_string(test_support::free_tcp_port()), "--no-spool", "-v"};
    auto agent = agent_.start(args, {{"DISPLAY", xvfb.display()}});
    ASSERT_TRUE(agent->wait_for_output(std::string(kRetry) + "0, retrying: ")) << agent->out();
    agent->signal(GetParam());
    EXPECT_EQ(agent->wait(), 0);
    EXPECT_NE(agent->out().find("Caught " + signal_name(GetParam()) + ", shutting down..."), std::string::npos);
    EXPECT_EQ(agent->out().find(std::string(kRetry) + "1"), std::string::npos);

    // The lock it held died with it: the next agent for that server starts.
    auto next = agent_.start(args, {{"DISPLAY", xvfb.display()}});
    EXPECT_TRUE(next->wait_for_output(std::string(kRetry) + "0, retrying: ")) << next->err();
}

TEST_P(Signalled, DuringTheRetriesOfAHeartbeatTheAgentEndsAtOnce) {
    x11_test::Xvfb xvfb;
    x11_test::DisplayClient display(xvfb.display());
    display.set_active_window(display.create_window({.wm_class = "term\0Term\0"s, .title = "shell"}));
    // Periods long enough that the retries run their course inside an iteration.
    auto agent = agent_.start({"--port", std::to_string(server_.port()), "--no-spool", "--poll-time-window", "10",
                               "--poll-time-idle", "10", "-v"},
                              {{"DISPLAY", xvfb.display()}});
    ASSERT_TRUE(server_.wait_for_requests(2)) << agent->out();  // the buckets
    server_.stop();
    // The last retry wait, 4 s, begins.
    ASSERT_TRUE(agent->wait_for_output(std::string(kRetry) + "2, retrying: ")) << agent->out();
    agent->signal(GetParam());
    EXPECT_EQ(agent->wait(), 0) << agent->out();
    // It ended in that wait, not after it: neither kind's last attempt failed.
    EXPECT_EQ(agent->out().find(std::string(kWindowError)), std::string::npos) << agent->out();
    EXPECT_EQ(agent->out().find(std::string(kIdleError)), std::string::npos) << agent->out();
    EXPECT_NE(agent->out().find("Caught " + signal_name(GetParam()) + ", shutting down..."), std::string::npos);
}

TEST_P(Signalled, WhileGnomeWatchersAreGivenTimeToComeUpTheAgentEndsAtOnce) {
    // A GNOME Wayland session whose services are not up (no bus yet): both
    // kinds wait 3 s between their attempts.
    auto agent = agent_.start({"--port", std::to_string(server_.port()), "-vvv"},
                              {{"XDG_CURRENT_DESKTOP", "GNOME"},
                               {"XDG_SESSION_TYPE", "wayland"},
                               {"WAYLAND_DISPLAY", "wayland-none"}});
    constexpr std::string_view kAttempt = "Failed to load Gnome Wayland watcher: ";
    ASSERT_TRUE(wait_until([&] { return occurrences(agent->out(), kAttempt) == 2; })) << agent->out();
    agent->signal(GetParam());
    EXPECT_EQ(agent->wait(), 0) << agent->out();
    // Neither kind made its second attempt.
    EXPECT_EQ(occurrences(agent->out(), kAttempt), 2u) << agent->out();
    EXPECT_NE(agent->out().find("Caught " + signal_name(GetParam()) + ", shutting down..."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, Signalled, ::testing::Values(SIGTERM, SIGINT), signal_test_name);

}  // namespace
