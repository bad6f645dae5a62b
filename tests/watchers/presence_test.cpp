// The presence signals against the fake peers on private system and session buses.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>

#include <sdbus-c++/sdbus-c++.h>

#include "tests/fakes/merging_server.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/session_bus.h"
#include "watchers/src/watchers/idle.h"
#include "watchers/src/watchers/presence.h"

namespace {

using namespace std::chrono_literals;
using test_support::SessionPeers;
using test_support::SystemBus;
using watchers::idle::IdleStatus;
using watchers::idle::Timestamp;
using watchers::presence::Presence;
using Kind = IdleStatus::Kind;

Timestamp now() { return kv_models::now_utc(); }

IdleStatus active(Timestamp last_input) { return {Kind::Active, false, last_input, 0ns}; }
IdleStatus idle(Timestamp last_input) { return {Kind::Idle, false, last_input, now() - last_input}; }

struct Call {
    bool system;  // on the system bus, else the session bus
    std::string destination;
    std::string path;
    std::string interface;
    std::string method;
    std::optional<bool> flag;  // the one argument, when there is one
};

const std::string kLogindSession = "/org/freedesktop/login1/session/c1";

class PresenceTest : public test_support::SessionBusFixture {
protected:
    PresenceTest() {
        env.set("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address());
        env.set("XDG_SESSION_ID", std::nullopt);
    }

    void start(std::vector<std::string> system_peers, std::vector<std::string> session_peers) {
        if (!system_peers.empty()) peers.emplace_back(FAKE_SESSION_PEERS, system_bus.address(), system_peers);
        if (!session_peers.empty()) peers.emplace_back(FAKE_SESSION_PEERS, bus_address(), session_peers);
    }

    std::shared_ptr<Presence> open(bool away_when_locked = true, bool present_while_inhibited = true,
                                   std::chrono::seconds idle_timeout = 180s, bool away_while_asleep = false,
                                   std::function<void()> changed = {}) {
        watchers::config::Config config;
        config.away_when_locked = away_when_locked;
        config.present_while_inhibited = present_while_inhibited;
        config.away_while_asleep = away_while_asleep;
        config.idle_timeout = idle_timeout;
        return run(Presence::open(config, std::move(changed)));
    }

    // What the desktop does: a call on the peer, from a connection of its own.
    sdbus::MethodReply call(const Call& c, std::optional<std::uint32_t> number = std::nullopt) {
        auto& bus = c.system ? system_connection() : session_connection();
        auto proxy = sdbus::createProxy(bus, c.destination, c.path);
        auto message = proxy->createMethodCall(c.interface, c.method);
        if (c.flag) message << *c.flag;
        if (number) message << *number;
        return proxy->callMethod(message);
    }

    // What a faulty peer sends, through the fake's own interface.
    void send_garbage(bool system, const std::string& destination, const std::string& path,
                      const std::string& member, const std::string& signature) {
        auto proxy = sdbus::createProxy(system ? system_connection() : session_connection(), destination, path);
        proxy->callMethod("Send").onInterface("org.example.FakeSessionPeers").withArguments(member, signature);
    }

    // The line of the named source.
    const watchers::presence::SignalReport& signal(Presence& presence, std::string_view name) {
        for (const auto& report : presence.signals()) {
            if (report.name == name) return report;
        }
        throw std::runtime_error("no signal " + std::string(name));
    }

    // Iterations with this input until the decision is of that kind.
    IdleStatus wait_for(Presence& presence, Kind kind, const std::function<IdleStatus()>& input) {
        IdleStatus status;
        drive([&] {
            status = presence.decide(input(), now());
            return status.kind == kind;
        });
        return status;
    }

    sdbus::IConnection& system_connection() {
        if (!system_) system_ = sdbus::createSessionBusConnectionWithAddress(system_bus.address());
        return *system_;
    }
    sdbus::IConnection& session_connection() {
        if (!session_) session_ = sdbus::createSessionBusConnectionWithAddress(bus_address());
        return *session_;
    }

    SystemBus system_bus;
    std::list<SessionPeers> peers;
    std::unique_ptr<sdbus::IConnection> system_;
    std::unique_ptr<sdbus::IConnection> session_;
    test_support::LogCapture logs{"watchers::watchers::presence"};
};

struct LockSource {
    const char* name;
    const char* peer;
    Call lock;
    Call unlock;
};

const LockSource kLockSources[] = {
    {"logind_locked_hint", "logind",
     {true, "org.freedesktop.login1", kLogindSession, "org.freedesktop.login1.Session", "SetLockedHint", true},
     {true, "org.freedesktop.login1", kLogindSession, "org.freedesktop.login1.Session", "SetLockedHint", false}},
    {"logind_lock_signals", "logind",
     {true, "org.freedesktop.login1", kLogindSession, "org.freedesktop.login1.Session", "Lock", std::nullopt},
     {true, "org.freedesktop.login1", kLogindSession, "org.freedesktop.login1.Session", "Unlock", std::nullopt}},
    {"gnome_screensaver", "gnome-screensaver",
     {false, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "SetActive", true},
     {false, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "SetActive", false}},
    {"freedesktop_screensaver", "freedesktop-screensaver",
     {false, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
      "SetActive", true},
     {false, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
      "SetActive", false}},
};

void PrintTo(const LockSource& source, std::ostream* out) { *out << source.name; }

class LockedIsAway : public PresenceTest, public ::testing::WithParamInterface<LockSource> {
protected:
    // The source's peer on its bus, and presence opened beside it.
    std::shared_ptr<Presence> start_source(const LockSource& source) {
        if (std::string(source.peer) == "logind") {
            start({source.peer}, {});
        } else {
            start({}, {source.peer});
        }
        return open();
    }
};

// Away from the moment of the lock, whatever the lock screen sees, and
// present again from the unlock on, not from an older input.
TEST_P(LockedIsAway, FromTheLockToTheUnlock) {
    const LockSource& source = GetParam();
    auto presence = start_source(source);
    ASSERT_TRUE(presence);
    ASSERT_EQ(presence->decide(active(now()), now()).kind, Kind::Active);

    const auto before_lock = now();
    call(source.lock);
    const auto typing = [] { return active(now()); };  // input on the lock screen
    const auto locked = wait_for(*presence, Kind::Idle, typing);
    EXPECT_TRUE(locked.changed);
    EXPECT_GE(locked.last_input_time, before_lock);
    EXPECT_LE(locked.last_input_time, now());
    EXPECT_TRUE(logs.count(spdlog::level::debug, "Session locked") > 0);

    const auto still = presence->decide(typing(), now());
    EXPECT_EQ(still.kind, Kind::Idle);
    EXPECT_FALSE(still.changed);
    EXPECT_EQ(still.last_input_time, locked.last_input_time);

    const auto before_unlock = now();
    const auto old_input = locked.last_input_time - 10s;  // what a reactive watcher may still hold
    call(source.unlock);
    const auto unlocked = wait_for(*presence, Kind::Active, [&] { return active(old_input); });
    EXPECT_TRUE(unlocked.changed);
    EXPECT_GE(unlocked.last_input_time, before_unlock);
}

// A locker or logind that crashes while it says locked leaves nobody to
// say unlocked: its word ends with it.
TEST_P(LockedIsAway, NotAfterThePeerLeftTheBus) {
    const LockSource& source = GetParam();
    auto presence = start_source(source);
    ASSERT_TRUE(presence);
    call(source.lock);
    wait_for(*presence, Kind::Idle, [] { return active(now()); });
    peers.front().kill();
    const auto back = wait_for(*presence, Kind::Active, [] { return active(now()); });
    EXPECT_TRUE(back.changed);
}

INSTANTIATE_TEST_SUITE_P(Sources, LockedIsAway, ::testing::ValuesIn(kLockSources),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PresenceTest, ABackgroundSessionIsAwayUntilItIsInFrontAgain) {
    start({"logind"}, {});
    auto presence = open();
    ASSERT_TRUE(presence);
    EXPECT_FALSE(presence->in_background());
    // Another session of the seat comes to the front, and then this one again.
    auto activate = [&](const std::string& id) {
        auto proxy = sdbus::createProxy(system_connection(), "org.freedesktop.login1", "/org/freedesktop/login1");
        proxy->callMethod("ActivateSession").onInterface("org.freedesktop.login1.Manager").withArguments(id);
    };
    const auto before = now();
    activate("c2");
    const auto away = wait_for(*presence, Kind::Idle, [] { return active(now()); });
    EXPECT_TRUE(presence->in_background());
    EXPECT_GE(away.last_input_time, before);
    EXPECT_TRUE(logs.count(spdlog::level::debug, "Session in the background") > 0);

    activate("c1");
    wait_for(*presence, Kind::Active, [] { return active(now()); });
    EXPECT_FALSE(presence->in_background());
}

class InhibitorTest : public PresenceTest {
protected:
    std::uint32_t gnome_inhibit(std::uint32_t flags) {
        auto proxy = sdbus::createProxy(session_connection(), "org.gnome.SessionManager", "/org/gnome/SessionManager");
        std::uint32_t cookie = 0;
        proxy->callMethod("Inhibit").onInterface("org.gnome.SessionManager")
            .withArguments(std::string("org.example.Player"), std::uint32_t{0}, std::string("Playing"), flags)
            .storeResultsTo(cookie);
        return cookie;
    }
    void gnome_uninhibit(std::uint32_t cookie) {
        auto proxy = sdbus::createProxy(session_connection(), "org.gnome.SessionManager", "/org/gnome/SessionManager");
        proxy->callMethod("Uninhibit").onInterface("org.gnome.SessionManager").withArguments(cookie);
    }
    std::uint32_t power_inhibit() {
        auto proxy = sdbus::createProxy(session_connection(), "org.freedesktop.PowerManagement.Inhibit",
                                        "/org/freedesktop/PowerManagement/Inhibit");
        std::uint32_t cookie = 0;
        proxy->callMethod("Inhibit").onInterface("org.freedesktop.PowerManagement.Inhibit")
            .withArguments(std::string("org.example.Player"), std::string("Playing"))
            .storeResultsTo(cookie);
        return cookie;
    }
    void power_uninhibit(std::uint32_t cookie) {
        auto proxy = sdbus::createProxy(session_connection(), "org.freedesktop.PowerManagement.Inhibit",
                                        "/org/freedesktop/PowerManagement/Inhibit");
        proxy->callMethod("UnInhibit").onInterface("org.freedesktop.PowerManagement.Inhibit").withArguments(cookie);
    }
};

// No input for an hour, an inhibitor held: present; once it is released the
// idle timeout runs from the release, not from the last input.
TEST_F(InhibitorTest, AnIdleInhibitorIsPresenceUntilATimeoutAfterItsRelease) {
    struct Case {
        const char* name;
        std::function<std::uint32_t()> take;
        std::function<void(std::uint32_t)> release;
    };
    const Case cases[] = {
        {"session manager", [&] { return gnome_inhibit(8); }, [&](std::uint32_t c) { gnome_uninhibit(c); }},
        {"power manager", [&] { return power_inhibit(); }, [&](std::uint32_t c) { power_uninhibit(c); }},
    };
    start({}, {"gnome-session", "power-inhibit"});
    auto presence = open(true, true, 1s);
    ASSERT_TRUE(presence);
    const auto last_input = now() - 1h;
    const auto no_input = [&] { return idle(last_input); };
    ASSERT_EQ(presence->decide(no_input(), now()).kind, Kind::Idle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = now();
        const auto cookie = c.take();
        const auto present = wait_for(*presence, Kind::Active, no_input);
        EXPECT_TRUE(present.changed);
        EXPECT_GE(present.last_input_time, before);
        EXPECT_TRUE(logs.count(spdlog::level::debug, "Inhibited by an application") > 0);

        const auto before_release = now();
        c.release(cookie);
        const auto away = wait_for(*presence, Kind::Idle, no_input);
        EXPECT_TRUE(away.changed);
        EXPECT_GE(away.last_input_time, before_release);
        EXPECT_GE(away.duration, 1s);
    }
}

// Only the idle flag of the session manager's inhibitors counts (4 keeps the
// machine from suspending, not the user present); read as it stands at start.
TEST_F(InhibitorTest, AnInhibitorHeldAtStartCountsOnlyWithTheIdleFlag) {
    start({}, {"gnome-session"});
    const auto suspend_only = gnome_inhibit(4);
    {
        auto presence = open();
        ASSERT_TRUE(presence);
        EXPECT_EQ(presence->decide(idle(now() - 1h), now()).kind, Kind::Idle);
    }
    gnome_uninhibit(suspend_only);
    gnome_inhibit(8 | 4);
    auto presence = open();
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->decide(idle(now() - 1h), now()).kind, Kind::Active);
}

TEST_F(InhibitorTest, ALockWinsOverEveryInhibitor) {
    const std::pair<const char*, std::function<void()>> inhibitors[] = {
        {"session manager", [&] { gnome_inhibit(8); }},
        {"power manager", [&] { power_inhibit(); }},
    };
    for (const auto& [name, inhibit] : inhibitors) {
        SCOPED_TRACE(name);
        peers.clear();
        start({"logind"}, {"gnome-session", "power-inhibit"});
        auto presence = open();
        ASSERT_TRUE(presence);
        inhibit();
        ASSERT_EQ(wait_for(*presence, Kind::Active, [] { return idle(now() - 1h); }).kind, Kind::Active);
        call({true, "org.freedesktop.login1", kLogindSession, "org.freedesktop.login1.Session", "SetLockedHint", true});
        const auto locked = wait_for(*presence, Kind::Idle, [] { return idle(now() - 1h); });
        EXPECT_EQ(locked.kind, Kind::Idle);
        EXPECT_TRUE(locked.changed);
    }
}

// Nothing there, or a logind that has no session for this process: every
// source says why it is missing, and the statuses from input pass unchanged.
TEST_F(PresenceTest, MissingSignalsLeaveTheInputAlone) {
    start({"logind-without-session"}, {});
    auto presence = open();
    ASSERT_TRUE(presence);
    EXPECT_TRUE(presence->signals_in_use().empty());
    ASSERT_EQ(presence->signals().size(), 5u);
    for (const auto& signal : presence->signals()) EXPECT_TRUE(signal.reason) << signal.name;
    EXPECT_NE(presence->signals()[0].reason->find("does not belong to any known session"), std::string::npos);

    // The same readings through a tracker, with and without presence.
    const auto t0 = now();
    watchers::idle::Tracker alone(t0, 180s);
    watchers::idle::Tracker asked(t0, 180s);
    const std::pair<std::chrono::seconds, std::uint32_t> readings[] = {
        {0s, 3}, {5s, 179}, {10s, 180}, {15s, 185}, {20s, 2}, {25s, 200}};
    for (const auto& [at, since] : readings) {
        auto expected = alone.get_with_last_input(t0 + at, since);
        auto got = asked.get_with_last_input(t0 + at, since);
        ASSERT_TRUE(expected && got);
        const auto decided = presence->decide(*got, t0 + at);
        EXPECT_EQ(decided.kind, expected->kind) << at.count();
        EXPECT_EQ(decided.changed, expected->changed) << at.count();
        EXPECT_EQ(decided.last_input_time, expected->last_input_time) << at.count();
        EXPECT_EQ(decided.duration, expected->duration) << at.count();
    }
}

TEST_F(PresenceTest, TheSettingsChooseTheSources) {
    start({"logind"}, {"gnome-screensaver", "gnome-session"});
    EXPECT_EQ(open(false, false), nullptr);
    struct Case {
        bool away_when_locked;
        bool present_while_inhibited;
        bool away_while_asleep;
        std::vector<std::string> in_use;
    };
    const Case cases[] = {
        {true, false, false, {"logind session (locked, in the background)", "GNOME screen saver (locked)"}},
        {false, true, false, {"GNOME session manager (idle inhibitors)"}},
        {false, false, true, {"logind sleep (away while asleep)"}},
    };
    for (const auto& c : cases) {
        auto presence = open(c.away_when_locked, c.present_while_inhibited, 180s, c.away_while_asleep);
        ASSERT_TRUE(presence);
        std::vector<std::string> names;
        for (auto name : presence->signals_in_use()) names.emplace_back(name);
        EXPECT_EQ(names, c.in_use);
    }
}

// Every source missing at start is followed once its name appears on the
// bus, told as gone when it leaves, and followed again when it comes back;
// each time the change callback runs, so that the idle report follows at once.
TEST_F(PresenceTest, SourcesThatStartLaterAreFollowedAndLeaveAndComeBack) {
    struct Case {
        std::string_view name;
        const char* peer;
        bool system;
        const char* destination;
    };
    const Case cases[] = {
        {"logind session (locked, in the background)", "logind", true, "org.freedesktop.login1"},
        {"GNOME screen saver (locked)", "gnome-screensaver", false, "org.gnome.ScreenSaver"},
        {"freedesktop screen saver (locked)", "freedesktop-screensaver", false, "org.freedesktop.ScreenSaver"},
        {"GNOME session manager (idle inhibitors)", "gnome-session", false, "org.gnome.SessionManager"},
        {"freedesktop power management (inhibitors)", "power-inhibit", false,
         "org.freedesktop.PowerManagement.Inhibit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        std::size_t changes = 0;
        auto presence = open(true, true, 180s, false, [&changes] { ++changes; });
        ASSERT_TRUE(presence);
        EXPECT_TRUE(signal(*presence, c.name).reason);
        for (int round = 0; round < 2; ++round) {
            const auto before = changes;
            peers.emplace_back(FAKE_SESSION_PEERS, c.system ? system_bus.address() : bus_address(),
                               std::vector<std::string>{c.peer});
            ASSERT_TRUE(drive([&] { return !signal(*presence, c.name).reason; }));
            EXPECT_GT(changes, before);
            peers.back().kill();
            ASSERT_TRUE(drive([&] { return signal(*presence, c.name).reason.has_value(); }));
            EXPECT_EQ(*signal(*presence, c.name).reason, std::string(c.destination) + " left the bus");
        }
        peers.clear();
    }
}

// What a faulty peer sends: a signal or property of another signature than
// the interface's is ignored with one debug line, never taken as a lock or
// an inhibitor.
struct Garbage {
    const char* name;
    const char* peer;
    bool system;
    const char* destination;
    const char* path;
    const char* member;
    const char* signature;
    const char* log_target;
    bool inhibitor;  // the peer tells of inhibitors, else of locks or the session in front
};

const Garbage kGarbage[] = {
    {"gnome_active_changed_bb", "gnome-screensaver", false, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
     "ActiveChanged", "bb", "watchers::watchers::gnome_screensaver", false},
    {"gnome_active_changed_bs", "gnome-screensaver", false, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
     "ActiveChanged", "bs", "watchers::watchers::gnome_screensaver", false},
    {"freedesktop_active_changed_bb", "freedesktop-screensaver", false, "org.freedesktop.ScreenSaver",
     "/org/freedesktop/ScreenSaver", "ActiveChanged", "bb", "watchers::watchers::freedesktop_screensaver", false},
    {"freedesktop_active_changed_bs", "freedesktop-screensaver", false, "org.freedesktop.ScreenSaver",
     "/org/freedesktop/ScreenSaver", "ActiveChanged", "bs", "watchers::watchers::freedesktop_screensaver", false},
    {"power_has_inhibit_changed_bb", "power-inhibit", false, "org.freedesktop.PowerManagement.Inhibit",
     "/org/freedesktop/PowerManagement/Inhibit", "HasInhibitChanged", "bb",
     "watchers::watchers::freedesktop_power_inhibit", true},
    {"power_has_inhibit_changed_bs", "power-inhibit", false, "org.freedesktop.PowerManagement.Inhibit",
     "/org/freedesktop/PowerManagement/Inhibit", "HasInhibitChanged", "bs",
     "watchers::watchers::freedesktop_power_inhibit", true},
    {"logind_lock_with_an_argument", "logind", true, "org.freedesktop.login1", kLogindSession.c_str(), "Lock", "b",
     "watchers::watchers::logind_session", false},
    {"logind_locked_hint_as_text", "logind", true, "org.freedesktop.login1", kLogindSession.c_str(), "LockedHint",
     "s", "watchers::watchers::logind_session", false},
    {"logind_active_as_number", "logind", true, "org.freedesktop.login1", kLogindSession.c_str(), "Active", "u",
     "watchers::watchers::logind_session", false},
    {"logind_properties_changed_short", "logind", true, "org.freedesktop.login1", kLogindSession.c_str(),
     "PropertiesChanged", "sa{sv}", "watchers::watchers::dbus_connection", false},
    {"gnome_inhibited_actions_as_bool", "gnome-session", false, "org.gnome.SessionManager",
     "/org/gnome/SessionManager", "InhibitedActions", "b", "watchers::watchers::gnome_session_inhibitors", true},
    {"gnome_properties_changed_short", "gnome-session", false, "org.gnome.SessionManager",
     "/org/gnome/SessionManager", "PropertiesChanged", "sa{sv}", "watchers::watchers::dbus_connection", true},
};

void PrintTo(const Garbage& garbage, std::ostream* out) { *out << garbage.name; }

class GarbageIsIgnored : public PresenceTest, public ::testing::WithParamInterface<Garbage> {};

TEST_P(GarbageIsIgnored, WithOneDebugLine) {
    const Garbage& garbage = GetParam();
    test_support::LogCapture source_log{garbage.log_target};
    if (garbage.system) {
        start({garbage.peer}, {});
    } else {
        start({}, {garbage.peer});
    }
    auto presence = open();
    ASSERT_TRUE(presence);
    ASSERT_EQ(presence->signals_in_use().size(), 1u);
    // Idle by input where an inhibitor taken would make the user present,
    // typing where a lock or a background session would make them away.
    const auto last_input = now() - 1h;
    const auto input = [&] { return garbage.inhibitor ? idle(last_input) : active(now()); };
    const auto expected = garbage.inhibitor ? Kind::Idle : Kind::Active;
    ASSERT_EQ(presence->decide(input(), now()).kind, expected);

    send_garbage(garbage.system, garbage.destination, garbage.path, garbage.member, garbage.signature);
    // Until it is ignored, or taken for something.
    IdleStatus status;
    ASSERT_TRUE(drive([&] {
        status = presence->decide(input(), now());
        return source_log.count(spdlog::level::debug, "Ignoring a malformed") > 0 || status.kind != expected;
    }));
    EXPECT_EQ(status.kind, expected);
    EXPECT_FALSE(status.changed);
    EXPECT_FALSE(presence->in_background());
    EXPECT_EQ(source_log.count(spdlog::level::debug, "Ignoring a malformed"), 1u);
    EXPECT_EQ(logs.count(spdlog::level::debug, "Session locked"), 0u);
    EXPECT_EQ(logs.count(spdlog::level::debug, "Inhibited by an application"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Peers, GarbageIsIgnored, ::testing::ValuesIn(kGarbage),
                         [](const auto& info) { return std::string(info.param.name); });

// A getter that answers with more than its one bool is not believed: the
// source is left out with the reason, and neither a lock nor an inhibitor
// is taken from it.
TEST_F(PresenceTest, AGetterAnsweringAnotherSignatureIsNotBelieved) {
    struct Case {
        std::string_view name;
        const char* peer;
        Call set_on;
        const char* destination;
        const char* path;
        const char* extra;
    };
    const Case cases[] = {
        {"GNOME screen saver (locked)", "gnome-screensaver",
         {false, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "SetActive", true},
         "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "b"},
        {"freedesktop screen saver (locked)", "freedesktop-screensaver",
         {false, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
          "SetActive", true},
         "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "s"},
        {"freedesktop power management (inhibitors)", "power-inhibit",
         {false, "org.freedesktop.PowerManagement.Inhibit", "/org/freedesktop/PowerManagement/Inhibit",
          "org.freedesktop.PowerManagement.Inhibit", "Inhibit", std::nullopt},
         "org.freedesktop.PowerManagement.Inhibit", "/org/freedesktop/PowerManagement/Inhibit", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        start({}, {std::string(c.peer) + "+" + c.extra});
        if (c.set_on.flag) {
            call(c.set_on);
        } else {
            auto proxy = sdbus::createProxy(session_connection(), c.destination, c.path);
            proxy->callMethod(c.set_on.method).onInterface(c.set_on.interface)
                .withArguments(std::string("org.example.Player"), std::string("Playing"));
        }
        auto presence = open();
        ASSERT_TRUE(presence);
        const auto& reason = signal(*presence, c.name).reason;
        ASSERT_TRUE(reason);
        EXPECT_NE(reason->find(std::string("the signature \"b") + c.extra + "\" instead of \"b\""), std::string::npos)
            << *reason;
        const auto last_input = now() - 1h;
        const auto status = presence->decide(idle(last_input), now());
        EXPECT_EQ(status.kind, Kind::Idle);
        EXPECT_EQ(status.last_input_time, last_input);
        peers.clear();
    }
}

// logind's sleep, told to a report client: the events end at the sleep
// before the inhibitor goes, one "afk" spans the sleep at the wake, and the
// inhibitor is taken again. A PrepareForSleep with other arguments is ignored
// with a debug line and changes nothing.
TEST_F(PresenceTest, ASleepEndsTheEventsBeforeTheInhibitorGoes) {
    start({"logind"}, {});
    test_support::LogCapture sleep_log("watchers::watchers::logind_sleep");
    auto presence = open(false, false, 180s, true);
    ASSERT_TRUE(presence && presence->sleep());
    fakes::RecordingServer server;
    auto client = make_client(test_support::reporting_to(server));
    ASSERT_TRUE(run(client->send_active_window("term", "shell")));
    ASSERT_TRUE(run(client->handle_idle_status({Kind::Active, false, now(), 0ns})));
    auto manager = sdbus::createProxy(system_connection(), "org.freedesktop.login1", "/org/freedesktop/login1");
    const auto delays = [&] {
        std::vector<sdbus::Struct<std::string, std::string, std::string, std::string, std::uint32_t, std::uint32_t>>
            held;
        manager->callMethod("ListInhibitors").onInterface("org.freedesktop.login1.Manager").storeResultsTo(held);
        return std::count_if(held.begin(), held.end(), [](const auto& i) {
            return i.template get<0>() == "sleep" && i.template get<3>() == "delay";
        });
    };
    const auto statuses = [&] {
        std::vector<std::string> out;
        for (const auto& sent : test_support::heartbeats(server, "kv-watcher-afk_")) {
            out.push_back(sent["data"]["status"]);
        }
        return out;
    };
    presence->sleep()->report_to(client);
    ASSERT_TRUE(drive([&] { return delays() == 1; }));

    for (const char* odd : {"bb", "s"}) {
        manager->callMethod("SendOddPrepareForSleep").onInterface("org.freedesktop.login1.Manager")
            .withArguments(std::string(odd));
    }
    ASSERT_TRUE(drive([&] { return sleep_log.count(spdlog::level::debug, "Ignoring a PrepareForSleep") == 2; }));
    EXPECT_EQ(delays(), 1);
    EXPECT_EQ(statuses(), std::vector<std::string>{"not-afk"});

    const auto before = now();
    manager->callMethod("Suspend").onInterface("org.freedesktop.login1.Manager").withArguments(false);
    ASSERT_TRUE(drive([&] { return delays() == 0; }));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"not-afk", "not-afk", "afk"}));
    const auto windows = test_support::heartbeats(server, "kv-watcher-window_");
    ASSERT_EQ(windows.size(), 2u);
    const auto slept_at = test_support::heartbeats(server, "kv-watcher-afk_").back()["timestamp"];
    EXPECT_EQ(windows.back()["timestamp"], slept_at);
    EXPECT_GE(*fakes::parse_utc(slept_at.get<std::string>()), before.time_since_epoch().count());
    // Asleep: what the watchers report waits for the wake.
    ASSERT_TRUE(run(client->send_active_window("term", "shell")));
    EXPECT_EQ(test_support::heartbeats(server, "kv-watcher-window_").size(), 2u);

    manager->callMethod("Wake").onInterface("org.freedesktop.login1.Manager");
    ASSERT_TRUE(drive([&] { return delays() == 1; }));
    const auto sent = test_support::heartbeats(server, "kv-watcher-afk_");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent.back()["data"]["status"], "afk");
    EXPECT_EQ(sent.back()["timestamp"], slept_at);
    EXPECT_GT(sent.back()["duration"].get<double>(), 0.0);
    EXPECT_EQ(sleep_log.count(spdlog::level::debug, "Going to sleep"), 1u);
    EXPECT_EQ(sleep_log.count(spdlog::level::debug, "Resumed after "), 1u);
}

}  // namespace
