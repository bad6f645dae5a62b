// The agent as a process under Xvfb, with logind and GNOME's session manager
// faked on private system and session buses, reporting to the merging server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include "src/session_end.h"
#include "tests/agent/agent.h"
#include "tests/fakes/merging_server.h"
#include "tests/support/session_bus.h"
#include "tests/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fakes::MergingServer;
using fakes::StoredEvent;
using test_support::wait_until;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
std::int64_t end_of(const StoredEvent& event) { return event.timestamp_ns + event.duration_ns; }

class PresenceAgent : public test_support::SessionBusFixture {
protected:
    PresenceAgent() {
        display_.set_active_window(display_.create_window({.wm_class = "term\0Term\0"s, .title = "shell"}));
    }

    void TearDown() override {
        if (!agent_) return;
        EXPECT_TRUE(agent_->running()) << agent_->out();
        agent_->signal(SIGTERM);
        EXPECT_EQ(agent_->wait(), 0) << agent_->err();
    }

    void start_agent(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", std::to_string(server_.port()), "-vvv"});
        agent_ = home_.start(std::move(args), {{"DISPLAY", xvfb_.display()},
                                               {"XDG_SESSION_TYPE", "x11"},
                                               {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
                                               {"DBUS_SESSION_BUS_ADDRESS", bus_address()}});
        ASSERT_TRUE(agent_->wait_for_output("Starting idle watcher")) << agent_->out();
    }

    // When the agent logged the first line with the text ("[2024-05-01 09:30:00.123456 ...").
    std::optional<std::int64_t> logged_at(const std::string& text) const {
        const std::string out = agent_->out();
        const auto at = out.find(text);
        if (at == std::string::npos) return std::nullopt;
        const auto start = out.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
        auto parsed = fakes::parse_utc(out.substr(start + 1, 10) + "T" + out.substr(start + 12, 15) + "Z");
        return parsed;
    }
    std::vector<StoredEvent> afk() const { return server_.events("kv-watcher-afk_"); }
    std::vector<StoredEvent> windows() const { return server_.events("kv-watcher-window_"); }
    bool afk_event_is(std::size_t count, const std::string& last) const {
        const auto events = afk();
        return events.size() == count && events.back().data["status"] == last;
    }
    // Waits until the agent has sent this many more idle heartbeats.
    bool idle_iterations(std::size_t n) {
        const auto before = server_.heartbeats();
        return wait_until([&] { return server_.heartbeats() >= before + n; }, 30s);
    }

    // What the desktop does, on a connection of its own.
    void on_system(const std::string& path, const std::string& interface, const std::string& method,
                   const std::function<void(sdbus::MethodCall&)>& arguments) {
        if (!system_) system_ = sdbus::createSessionBusConnectionWithAddress(system_bus_.address());
        auto proxy = sdbus::createProxy(*system_, "org.freedesktop.login1", path);
        auto call = proxy->createMethodCall(interface, method);
        arguments(call);
        proxy->callMethod(call);
    }
    void set_locked_hint(bool locked) {
        on_system("/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "SetLockedHint",
                  [locked](sdbus::MethodCall& call) { call << locked; });
    }
    // The "delay" inhibitors for sleep that plovik holds, as logind lists them.
    std::size_t sleep_delays() {
        if (!system_) system_ = sdbus::createSessionBusConnectionWithAddress(system_bus_.address());
        auto proxy = sdbus::createProxy(*system_, "org.freedesktop.login1", "/org/freedesktop/login1");
        std::vector<sdbus::Struct<std::string, std::string, std::string, std::string, std::uint32_t, std::uint32_t>>
            held;
        proxy->callMethod("ListInhibitors").onInterface("org.freedesktop.login1.Manager").storeResultsTo(held);
        return static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [](const auto& inhibitor) {
            return inhibitor.template get<0>() == "sleep" && inhibitor.template get<1>() == "plovik" &&
                   inhibitor.template get<3>() == "delay";
        }));
    }
    void activate_session(const std::string& id) {
        on_system("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ActivateSession",
                  [id](sdbus::MethodCall& call) { call << id; });
    }
    std::uint32_t inhibit_idle() {
        std::uint32_t cookie = 0;
        session_manager()
            .callMethod("Inhibit")
            .onInterface("org.gnome.SessionManager")
            .withArguments("org.example.Player"s, std::uint32_t{0}, "Playing a film"s, std::uint32_t{8})
            .storeResultsTo(cookie);
        return cookie;
    }
    void uninhibit(std::uint32_t cookie) {
        session_manager().callMethod("Uninhibit").onInterface("org.gnome.SessionManager").withArguments(cookie);
    }
    sdbus::IProxy& session_manager() {
        if (!session_) {
            session_ = sdbus::createSessionBusConnectionWithAddress(bus_address());
            session_manager_ = sdbus::createProxy(*session_, "org.gnome.SessionManager", "/org/gnome/SessionManager");
        }
        return *session_manager_;
    }

    test_support::SystemBus system_bus_;
    test_support::SessionPeers logind_{FAKE_SESSION_PEERS, system_bus_.address(), {"logind"}};
    test_support::SessionPeers gnome_session_{FAKE_SESSION_PEERS, bus_address(), {"gnome-session"}};
    x11_test::Xvfb xvfb_;
    x11_test::DisplayClient display_{xvfb_.display()};
    MergingServer server_;
    agent_test::Agent home_;
    std::unique_ptr<test_support::Process> agent_;
    std::unique_ptr<sdbus::IConnection> system_;
    std::unique_ptr<sdbus::IConnection> session_;
    std::unique_ptr<sdbus::IProxy> session_manager_;
};

// The running agent tells which presence signals it follows.
TEST_F(PresenceAgent, StatusListsTheSignalsInUse) {
    start_agent({"--poll-time-idle", "1"});
    auto status = home_.start({"--port", std::to_string(server_.port()), "status", "--json"},
                              {{"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
                               {"DBUS_SESSION_BUS_ADDRESS", bus_address()}});
    ASSERT_EQ(status->wait(), 0) << status->out() << status->err();
    const auto presence = nlohmann::json::parse(status->out()).at("presence");
    EXPECT_EQ(presence, nlohmann::json::array({"logind session (locked, in the background)",
                                               "GNOME session manager (idle inhibitors)",
                                               "logind sleep (away while asleep)"}))
        << presence.dump();
}

// Locked with the idle timeout far away: "afk" from the lock, whatever input
// the lock screen sees, until the unlock.
TEST_F(PresenceAgent, AfkStartsAtTheLockAndEndsAtTheUnlock) {
    start_agent({"--poll-time-idle", "1"});
    ASSERT_TRUE(wait_until([&] { return afk_event_is(1, "not-afk"); }, 30s)) << agent_->out();

    const auto before_lock = now_ns();
    set_locked_hint(true);
    ASSERT_TRUE(wait_until([&] { return afk_event_is(2, "afk"); }, 30s)) << agent_->out();
    auto events = afk();
    EXPECT_GE(events[1].timestamp_ns, before_lock);
    // The moment the lock was heard, not that of the next idle iteration.
    const auto heard = logged_at("LockedHint: locked");
    ASSERT_TRUE(heard) << agent_->out();
    EXPECT_LE(events[1].timestamp_ns, *heard + 1000);  // the log keeps microseconds
    EXPECT_EQ(end_of(events[0]), events[1].timestamp_ns);  // present until the lock
    EXPECT_NE(agent_->out().find("Session locked"), std::string::npos);

    display_.fake_input();
    ASSERT_TRUE(idle_iterations(2));
    EXPECT_TRUE(afk_event_is(2, "afk"));

    const auto before_unlock = now_ns();
    set_locked_hint(false);
    ASSERT_TRUE(wait_until([&] { return afk_event_is(3, "not-afk"); }, 30s)) << agent_->out();
    events = afk();
    EXPECT_GE(events[2].timestamp_ns, before_unlock);
    EXPECT_LE(end_of(events[1]), events[2].timestamp_ns);
}

// A film with the idle inhibitor held and no input, for many idle timeouts
// (2 s each here, rather than minutes): one "not-afk" event, and "afk" only
// a timeout after the inhibitor is released.
TEST_F(PresenceAgent, AFilmWithAnInhibitorHeldIsOneNotAfkEvent) {
    const auto cookie = inhibit_idle();
    start_agent({"--idle-timeout", "2", "--poll-time-idle", "1"});
    // Ten seconds of the film: five timeouts without input.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto events = afk();
            return !events.empty() && events.back().duration_ns >= 10'000'000'000;
        },
        60s))
        << agent_->out();
    EXPECT_TRUE(afk_event_is(1, "not-afk"));

    const auto before_release = now_ns();
    uninhibit(cookie);
    ASSERT_TRUE(wait_until([&] { return afk_event_is(2, "afk"); }, 30s)) << agent_->out();
    const auto events = afk();
    EXPECT_EQ(events[0].data["status"], "not-afk");
    EXPECT_GE(events[1].timestamp_ns, before_release);
    EXPECT_LE(end_of(events[0]), events[1].timestamp_ns);
}

// Each change of presence counts when the agent hears it, not at the next
// idle iteration up to five seconds later: the boundary between the events
// lies within half a second of the signal. The user types on (as one does
// while unlocking), so the reading of the input alone would put the
// boundary at the iteration.
TEST_F(PresenceAgent, EachChangeCountsWhenItIsHeard) {
    std::atomic<bool> typing{true};
    std::jthread typist([&](std::stop_token stop) {
        x11_test::DisplayClient keys(xvfb_.display());
        while (!stop.stop_requested()) {
            if (typing) keys.fake_input();
            std::this_thread::sleep_for(100ms);  // the pace of the keys, not a wait
        }
    });
    start_agent({"--poll-time-idle", "5", "--idle-timeout", "2"});
    ASSERT_TRUE(wait_until([&] { return afk_event_is(1, "not-afk"); }, 30s)) << agent_->out();

    std::uint32_t cookie = 0;
    struct Step {
        const char* name;
        bool typing;
        std::function<void()> change;  // none: the idle timeout passes
        const char* status;
    };
    const Step steps[] = {
        {"lock", true, [&] { set_locked_hint(true); }, "afk"},
        {"unlock", true, [&] { set_locked_hint(false); }, "not-afk"},
        {"to the background", true, [&] { activate_session("c2"); }, "afk"},
        {"in front again", true, [&] { activate_session("c1"); }, "not-afk"},
        {"no input", false, nullptr, "afk"},
        {"inhibitor taken", false, [&] { cookie = inhibit_idle(); }, "not-afk"},
        {"inhibitor released", false, [&] { uninhibit(cookie); }, "afk"},
    };
    std::size_t count = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        typing = step.typing;
        const auto before = now_ns();
        if (step.change) step.change();
        const auto after = now_ns();
        ASSERT_TRUE(wait_until([&] { return afk_event_is(count + 1, step.status); }, 30s)) << agent_->out();
        ++count;
        if (!step.change) continue;
        const auto events = afk();
        const auto& next = events[count - 1];
        const auto& previous = events[count - 2];
        EXPECT_GE(next.timestamp_ns, before);
        EXPECT_LE(next.timestamp_ns, after + 500'000'000);
        EXPECT_LE(end_of(previous), next.timestamp_ns);
        EXPECT_GE(end_of(previous), next.timestamp_ns - 2'000'000);
    }
}

// A screen saver that starts after the agent (autostart order is not fixed)
// is followed from its arrival: its lock counts at once, and the status
// lists it while it is there.
TEST_F(PresenceAgent, AScreenSaverThatStartsLaterIsFollowed) {
    start_agent({"--poll-time-idle", "5"});
    const std::string saver = "freedesktop screen saver (locked)";
    const auto listed = [&] {
        auto status = home_.start({"--port", std::to_string(server_.port()), "status", "--json"},
                                  {{"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
                                   {"DBUS_SESSION_BUS_ADDRESS", bus_address()}});
        EXPECT_EQ(status->wait(), 0) << status->out() << status->err();
        const auto in_use = nlohmann::json::parse(status->out()).at("presence");
        return std::find(in_use.begin(), in_use.end(), saver) != in_use.end();
    };
    EXPECT_FALSE(listed());
    // Three seconds of the agent on its own, as the window bucket has them.
    ASSERT_TRUE(wait_until([&] { return !windows().empty() && windows().back().duration_ns >= 3'000'000'000; }, 30s))
        << agent_->out();

    test_support::SessionPeers late(FAKE_SESSION_PEERS, bus_address(), {"freedesktop-screensaver"});
    ASSERT_TRUE(agent_->wait_for_output("Following the presence signal \"" + saver + "\"")) << agent_->out();
    EXPECT_TRUE(listed());
    auto bus = sdbus::createSessionBusConnectionWithAddress(bus_address());
    auto proxy = sdbus::createProxy(*bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver");
    const auto before_lock = now_ns();
    proxy->callMethod("Lock").onInterface("org.freedesktop.ScreenSaver");
    const auto after_lock = now_ns();
    ASSERT_TRUE(wait_until([&] { return afk_event_is(2, "afk"); }, 30s)) << agent_->out();
    EXPECT_GE(afk()[1].timestamp_ns, before_lock);
    EXPECT_LE(afk()[1].timestamp_ns, after_lock + 500'000'000);

    // Gone while it said locked: nobody says so any more.
    late.kill();
    ASSERT_TRUE(wait_until([&] { return afk_event_is(3, "not-afk"); }, 30s)) << agent_->out();
    EXPECT_FALSE(listed());
}

// Another session in front: "afk" from the switch and no window reports
// until this one is in front again.
TEST_F(PresenceAgent, ABackgroundSessionReportsNoWindows) {
    start_agent({"--poll-time-idle", "1"});
    ASSERT_TRUE(wait_until([&] { return !windows().empty() && afk_event_is(1, "not-afk"); }, 30s)) << agent_->out();

    const auto before_switch = now_ns();
    activate_session("c2");
    ASSERT_TRUE(wait_until([&] { return afk_event_is(2, "afk"); }, 30s)) << agent_->out();
    EXPECT_GE(afk()[1].timestamp_ns, before_switch);
    // A window heartbeat already on its way may still arrive; none after it.
    ASSERT_TRUE(idle_iterations(2));
    const auto held = windows();
    ASSERT_TRUE(idle_iterations(3));
    EXPECT_EQ(windows(), held);

    activate_session("c1");
    ASSERT_TRUE(wait_until([&] { return end_of(windows().back()) > end_of(held.back()); }, 30s)) << agent_->out();
    EXPECT_TRUE(wait_until([&] { return afk_event_is(3, "not-afk"); }, 30s)) << agent_->out();
}

// The X server reports a screen saver turned off by the user ("xset s off")
// as disabled, and one suspended by a player as if nothing had happened, so
// neither can stand for an inhibitor: both go "afk" without input.
TEST_F(PresenceAgent, TheXScreenSaverStateIsNotTakenForAnInhibitor) {
    const std::pair<const char*, std::function<void(xcb_connection_t*)>> cases[] = {
        {"turned off",
         [](xcb_connection_t* c) { xcb_set_screen_saver(c, 0, 0, XCB_BLANKING_DEFAULT, XCB_EXPOSURES_DEFAULT); }},
        {"suspended", [](xcb_connection_t* c) { xcb_screensaver_suspend(c, 1); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        x11_test::Xvfb xvfb;
        x11_test::DisplayClient display(xvfb.display());
        change(display.connection());
        display.sync();
        MergingServer server;
        agent_test::Agent home;
        auto agent =
            home.start({"--port", std::to_string(server.port()), "--idle-timeout", "2", "--poll-time-idle", "1"},
                       {{"DISPLAY", xvfb.display()},
                        {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
                        {"DBUS_SESSION_BUS_ADDRESS", bus_address()}});
        EXPECT_TRUE(wait_until(
            [&] {
                const auto events = server.events("kv-watcher-afk_");
                return !events.empty() && events.back().data["status"] == "afk";
            },
            30s))
            << agent->out();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait(), 0);
    }
}

// A sleep, as logind announces it: the current events end at it (the
// inhibitor is let go only then), one "afk" event spans it, and no window
// event reaches into it; after the wake the inhibitor is taken again.
TEST_F(PresenceAgent, ASleepIsOneAfkEventAndNoWindow) {
    start_agent({"--poll-time-idle", "1"});
    ASSERT_TRUE(wait_until([&] { return !windows().empty() && afk_event_is(1, "not-afk") && sleep_delays() == 1; },
                           30s))
        << agent_->out();
    const auto before_sleep = now_ns();
    on_system("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Suspend",
              [](sdbus::MethodCall& call) { call << false; });
    ASSERT_TRUE(wait_until([&] { return sleep_delays() == 0; }, 30s)) << agent_->out();
    ASSERT_TRUE(afk_event_is(2, "afk")) << agent_->out();
    // Asleep: the agent does not run at all for a while.
    agent_->signal(SIGSTOP);
    std::this_thread::sleep_for(3s);
    agent_->signal(SIGCONT);
    const auto before_wake = now_ns();
    on_system("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Wake", [](sdbus::MethodCall&) {});
    ASSERT_TRUE(wait_until([&] { return afk_event_is(3, "not-afk") && sleep_delays() == 1; }, 30s)) << agent_->out();

    const auto events = afk();
    const auto& asleep = events[1];
    EXPECT_GE(asleep.timestamp_ns, before_sleep);
    EXPECT_LE(asleep.timestamp_ns, before_sleep + 1'000'000'000);
    EXPECT_GE(end_of(asleep), before_wake);
    EXPECT_LE(end_of(asleep), before_wake + 1'000'000'000);
    EXPECT_EQ(end_of(events[0]), asleep.timestamp_ns);  // present until the sleep
    EXPECT_GE(events[2].timestamp_ns, end_of(asleep));   // nothing back-dated into it
    ASSERT_TRUE(wait_until([&] { return windows().back().timestamp_ns > end_of(asleep); }, 30s)) << agent_->out();
    for (const auto& window : windows()) {
        EXPECT_TRUE(end_of(window) <= asleep.timestamp_ns || window.timestamp_ns >= end_of(asleep))
            << window.timestamp_ns << "+" << window.duration_ns;
    }
    EXPECT_NE(agent_->out().find("Going to sleep"), std::string::npos);
    // Three seconds stopped, and what the steps around the stop took.
    EXPECT_TRUE(std::regex_search(agent_->out(), std::regex("Resumed after [3-9]s"))) << agent_->out();
}

// A log-out: the X server goes and logind has the session closing (processes
// of it left behind) or has dropped it. The agent ends at once, status 0,
// rather than after the grace time a restarting display server gets.
TEST_F(PresenceAgent, EndsWhenItsDisplayIsGoneAndItsLogindSessionHasEnded) {
    for (const char* how : {"ReleaseSession", "TerminateSession"}) {
        SCOPED_TRACE(how);
        test_support::SystemBus system_bus;
        test_support::SessionPeers logind(FAKE_SESSION_PEERS, system_bus.address(), {"logind"});
        auto xvfb = std::make_unique<x11_test::Xvfb>();
        MergingServer server;
        agent_test::Agent home;
        auto agent = home.start({"--port", std::to_string(server.port()), "-v"},
                                {{"DISPLAY", xvfb->display()},
                                 {"DBUS_SYSTEM_BUS_ADDRESS", system_bus.address()},
                                 {"DBUS_SESSION_BUS_ADDRESS", bus_address()}});
        ASSERT_TRUE(wait_until([&] { return !server.events("kv-watcher-afk_").empty(); }, 30s)) << agent->out();
        auto bus = sdbus::createSessionBusConnectionWithAddress(system_bus.address());
        auto manager = sdbus::createProxy(*bus, "org.freedesktop.login1", "/org/freedesktop/login1");
        manager->callMethod(how).onInterface("org.freedesktop.login1.Manager").withArguments("c1"s);
        const auto display = xvfb->display();
        xvfb.reset();
        ASSERT_EQ(agent->wait(), 0) << agent->out();
        EXPECT_EQ(test_support::occurrences(agent->out(), "exiting"), 1u) << agent->out();
        EXPECT_NE(agent->out().find("] The X server " + display + " is gone and its logind session has ended; exiting\n"),
                  std::string::npos)
            << agent->out();
    }
}

// The grace time counts one continuous absence of the display: a crashed X
// server started again within the grace counts for nothing, and when it
// goes again the agent runs the whole grace time of that absence, whether
// logind says the session lives on or is not there to say.
TEST_F(PresenceAgent, TheGraceTimeCountsOnlyTheDisplaysLastAbsence) {
    struct Run {
        const char* name;
        x11_test::Xvfb xvfb;
        std::unique_ptr<x11_test::DisplayClient> client;
        MergingServer server;
        agent_test::Agent home;
        std::unique_ptr<test_support::Process> agent;
        std::optional<std::chrono::steady_clock::time_point> ended;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const bool logind : {true, false}) {
        auto& run = *runs.emplace_back(std::make_unique<Run>());
        run.name = logind ? "logind says the session lives" : "no logind";
        run.client = std::make_unique<x11_test::DisplayClient>(run.xvfb.display());
        run.client->set_active_window(run.client->create_window({.wm_class = "term\0Term\0"s, .title = "shell"}));
        std::map<std::string, std::optional<std::string>> env{{"DISPLAY", run.xvfb.display()}};
        if (logind) env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus_.address();
        run.agent = run.home.start({"--port", std::to_string(run.server.port()), "-v"}, env);
    }
    for (auto& run : runs) {
        ASSERT_TRUE(wait_until([&] { return !run->server.events("kv-watcher-window_").empty(); }, 30s))
            << run->name << "\n" << run->agent->out();
    }
    // The lengths of the absences are what is tested: there is nothing to
    // wait for. Twelve seconds back are more than the agent's periods, so
    // that its watchers have connected again.
    for (auto& run : runs) run->xvfb.kill();
    std::this_thread::sleep_for(8s);
    for (auto& run : runs) run->xvfb.restart();
    std::this_thread::sleep_for(12s);
    for (auto& run : runs) {
        EXPECT_TRUE(run->agent->running()) << run->name << "\n" << run->agent->out();
        EXPECT_NE(run->agent->out().find("Reconnected to X11"), std::string::npos) << run->agent->out();
        run->xvfb.kill();
    }
    const auto second_absence = std::chrono::steady_clock::now();

    ASSERT_TRUE(wait_until([&] {
        bool all = true;
        for (auto& run : runs) {
            if (!run->ended && !run->agent->running()) run->ended = std::chrono::steady_clock::now();
            all = all && run->ended;
        }
        return all;
    }, 90s));
    for (auto& run : runs) {
        SCOPED_TRACE(run->name);
        EXPECT_GE(*run->ended - second_absence, plovik::session_end::kGraceTime) << run->agent->out();
        EXPECT_EQ(run->agent->wait(), 0) << run->agent->out();
        EXPECT_NE(run->agent->out().find("] The X server " + run->xvfb.display() +
                                         " is gone, so the session has ended; exiting\n"),
                  std::string::npos)
            << run->agent->out();
    }
}

// Asking whether a screen saver is there never starts one: on a bus that
// would start both on demand, neither the listing nor a run of the agent does.
TEST(NoAutoStart, NeitherTheListingNorTheAgentStartsAScreenSaver) {
    test_support::TempDir dir;
    const auto services = dir.path() / "services";
    const auto marker = dir.path() / "started";
    const auto program = dir.path() / "screensaver";
    std::filesystem::create_directories(services);
    // It leaves its mark and fails, so that the bus answers a start at once.
    test_support::write_file(program, "#!/bin/sh\necho \"$1\" >> '" + marker.string() + "'\nexit 1\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    for (const std::string name : {"org.gnome.ScreenSaver", "org.freedesktop.ScreenSaver"}) {
        test_support::write_file(services / (name + ".service"),
                                 "[D-BUS Service]\nName=" + name + "\nExec=" + program.string() + " " + name + "\n");
    }
    test_support::SessionBus bus(services);
    test_support::SystemBus system_bus;
    x11_test::Xvfb xvfb;
    x11_test::DisplayClient display(xvfb.display());
    display.set_active_window(display.create_window({.wm_class = "term\0Term\0"s, .title = "shell"}));
    MergingServer server;
    agent_test::Agent home;
    const std::map<std::string, std::optional<std::string>> env{{"DISPLAY", xvfb.display()},
                                                                {"XDG_SESSION_TYPE", "x11"},
                                                                {"DBUS_SYSTEM_BUS_ADDRESS", system_bus.address()},
                                                                {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};

    auto listing = home.start({"--list-watchers"}, env);
    ASSERT_EQ(listing->wait(), 0) << listing->out() << listing->err();
    EXPECT_NE(listing->out().find("GNOME screen saver (locked): "), std::string::npos) << listing->out();
    auto agent = home.start({"--port", std::to_string(server.port()), "--poll-time-idle", "1", "-vvv"}, env);
    // Five seconds of the agent, as the window bucket has them.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto events = server.events("kv-watcher-window_");
            return !events.empty() && events.back().duration_ns >= 5'000'000'000;
        },
        30s))
        << agent->out();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->err();
    EXPECT_FALSE(std::filesystem::exists(marker)) << test_support::read_file(marker);

    // The bus does start them when asked to (a call without the flag), so
    // the absence above is the agent's doing.
    auto connection = sdbus::createSessionBusConnectionWithAddress(bus.address());
    auto proxy = sdbus::createProxy(*connection, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver");
    EXPECT_THROW(proxy->callMethod("GetActive").onInterface("org.gnome.ScreenSaver"), sdbus::Error);
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }, 30s));
    EXPECT_EQ(test_support::read_file(marker), "org.gnome.ScreenSaver\n");
}

}  // namespace
