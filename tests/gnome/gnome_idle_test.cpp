#include <array>
#include <filesystem>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/session_bus.h"
#include "watchers/src/watchers/display_link.h"
#include "watchers/src/watchers/gnome_idle.h"

namespace gnome_tests {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::heartbeats;
using test_support::reporting_to;
using test_support::ScriptedService;
using test_support::silent;

using watchers::gnome_idle::IdleWatcher;
using Level = spdlog::level::level_enum;

class GnomeIdle : public test_support::SessionBusFixture {
protected:
    void start_monitor(const std::string& script, std::optional<std::string> reply_type = std::nullopt) {
        monitor.emplace(FAKE_MUTTER_IDLE_MONITOR, bus_address(), script, std::move(reply_type));
    }

    std::optional<ScriptedService> monitor;
    test_support::LogCapture logs{{"watchers::watchers", "watchers::watchers::gnome_window",
                                   "watchers::watchers::gnome_idle", "watchers::watchers::gnome_wayland",
                                   "watchers::watchers::dbus_connection", "watchers::report_client"}};
};

TEST_F(GnomeIdle, MillisecondsBecomeWholeSeconds) {
    start_monitor("t 0");
    auto watcher = create<IdleWatcher>(make_client(silent()));
    ASSERT_TRUE(watcher);
    struct Case {
        std::uint64_t milliseconds;
        std::optional<std::uint32_t> seconds;  // nullopt: too large
    };
    const Case cases[] = {
        {0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {4294967295999, 4294967295u}, {4294967296000, std::nullopt},
        {18446744073709551615u, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        monitor->script("t " + std::to_string(c.milliseconds));
        const auto result = run(watcher->seconds_since_input());
        if (c.seconds) {
            ASSERT_TRUE(result.has_value()) << result.error().full_text();
            EXPECT_EQ(*result, *c.seconds);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), "Number " + std::to_string(c.milliseconds) + " is invalid");
            EXPECT_NE(result.error().cause(), nullptr);
        }
    }
    monitor->script("error org.freedesktop.DBus.Error.AccessDenied Not now");
    const auto denied = run(watcher->seconds_since_input());
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message(), "Not now");
}

TEST_F(GnomeIdle, CreationFailsWithoutTheIdleMonitor) {
    auto client = make_client(silent());
    const auto absent = run(IdleWatcher::create(client));
    ASSERT_FALSE(absent.has_value());
    EXPECT_NE(absent.error().message().find("org.gnome.Mutter.IdleMonitor"), std::string::npos)
        << absent.error().full_text();

    start_monitor("s 12", "s");  // a reply of the wrong type
    const auto wrong = run(IdleWatcher::create(client));
    EXPECT_FALSE(wrong.has_value());
    monitor.reset();
    start_monitor("t 4294967296000");
    const auto too_large = run(IdleWatcher::create(client));
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().message(), "Number 4294967296000 is invalid");
}

TEST_F(GnomeIdle, TheProbeLeavesTheTrackerAloneAndTransitionsAreReported) {
    fakes::RecordingServer server;
    start_monitor("t 200000");  // idle (timeout 180 s) already at creation
    auto client = make_client(reporting_to(server));
    auto watcher = create<IdleWatcher>(client);
    ASSERT_TRUE(watcher);
    EXPECT_TRUE(heartbeats(server).empty());

    struct Step {
        std::string script;
        std::vector<std::string> statuses;  // heartbeats this iteration sends, in order
    };
    const Step steps[] = {
        {"t 200000", {"afk"}},  // the first status, the probe fed nothing: idle, and no change
        {"t 200000", {"afk"}},  // the same input read again
        {"t 2000", {"afk", "not-afk"}},
        {"t 7000", {"not-afk"}},
    };
    std::size_t sent_before = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.script);
        monitor->script(step.script);
        const auto status = run(watcher->run_iteration(client));
        ASSERT_TRUE(status.has_value()) << status.error().full_text();
        const auto sent = heartbeats(server);
        std::vector<std::string> statuses;
        for (std::size_t i = sent_before; i < sent.size(); ++i) statuses.push_back(sent[i]["data"]["status"]);
        EXPECT_EQ(statuses, step.statuses);
        sent_before = sent.size();
    }
    const auto sent = heartbeats(server);
    ASSERT_EQ(sent.size(), 5u);
    // Idle since 200 s, read in whole seconds: from one step later, where the
    // run before began its "afk" at the latest; the next reading keeps that start.
    EXPECT_EQ(sent[0]["duration"], 199.0);
    EXPECT_EQ(sent[0]["timestamp"], sent[1]["timestamp"]);
    EXPECT_GE(sent[1]["duration"].get<double>(), 199.0);
    EXPECT_LT(sent[1]["duration"].get<double>(), 200.0);
    EXPECT_EQ(logs.count(Level::debug, "Reporting as changed to idle"), 0u);
    // The line names the start of the idle time, to the second, as the heartbeat does.
    std::string since = sent[2]["timestamp"].get<std::string>().substr(0, 19);
    since[10] = ' ';
    EXPECT_EQ(logs.count(Level::debug, "Reporting as no longer idle at " + since), 1u);
}

// Mutter is the display server: while its idle monitor is off the bus the
// display counts as gone for the session's end, and back once it answers.
TEST_F(GnomeIdle, AMonitorOffTheBusCountsAsTheDisplayGone) {
    using Mark = watchers::display_link::Link::Mark;
    start_monitor("t 1000");
    auto client = make_client(silent());
    auto watcher = create<IdleWatcher>(client);
    ASSERT_TRUE(watcher);
    const auto mark = [&] { return watcher->link()->mark(); };
    EXPECT_EQ(mark(), Mark::Up);
    monitor.reset();
    // Until the bus has seen the monitor go, a call may still find it.
    EXPECT_TRUE(test_support::wait_until([&] {
        (void)run(watcher->run_iteration(client));
        return mark() == Mark::Down;
    }));
    start_monitor("t 1000");
    ASSERT_TRUE(run(watcher->run_iteration(client)).has_value());
    EXPECT_EQ(mark(), Mark::Up);
}

// Mutter itself, headless on the private bus, in place of the fake.
TEST_F(GnomeIdle, ReadsARealHeadlessMutter) {
    test_support::TempDir home;
    const auto runtime = home.path() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    test_support::Process::Options options;
    options.argv = {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "640x480"};
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address()}, {"XDG_RUNTIME_DIR", runtime.string()},
                   {"HOME", home.path().string()}, {"WAYLAND_DISPLAY", std::nullopt}, {"DISPLAY", std::nullopt},
                   // Not the machine's system bus, nor the configuration of a real home.
                   {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.path() / "no-system-bus").string()},
                   {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                   {"XDG_DATA_HOME", (home.path() / ".local/share").string()},
                   {"XDG_CACHE_HOME", (home.path() / ".cache").string()},
                   {"XDG_CONFIG_DIRS", (home.path() / "no-config-dirs").string()}};
    test_support::Process mutter(std::move(options));

    fakes::RecordingServer server;
    auto config = reporting_to(server);
    config.idle_timeout = 0s;  // idle from the first reading on
    auto client = make_client(config);
    std::unique_ptr<IdleWatcher> watcher;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            auto created = run(IdleWatcher::create(client));  // fails until Mutter owns its name
            if (created) watcher = std::move(*created);
            return watcher != nullptr;
        },
        30s))
        << mutter.err();

    // Nobody touches this session: the idle time grows from Mutter's start,
    // counted in whole seconds (milliseconds would pass 600 at once).
    std::uint32_t seconds = 0;
    ASSERT_TRUE(test_support::wait_until([&] {
        const auto reading = run(watcher->seconds_since_input());
        seconds = reading.value_or(0);
        return seconds >= 1;
    }));
    EXPECT_LT(seconds, 600u);

    ASSERT_TRUE(run(watcher->run_iteration(client)).has_value());
    const auto sent = heartbeats(server);
    // The first reading is where the run starts: "afk", no change from "not-afk".
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["data"]["status"], "afk");
    EXPECT_GE(sent[0]["duration"].get<double>(), seconds - 1.0);
}

TEST_F(GnomeIdle, AHungIdleMonitorIsCutOffWhileTheLoopGoesOn) {
    using namespace boost::asio::experimental::awaitable_operators;
    start_monitor("t 1000");
    auto config = silent();
    config.poll_time_idle = 300ms;
    auto client = make_client(config);

    static constexpr std::array<watchers::Candidate, 1> kOnlyGnome{
        {{"Gnome idle (Mutter/IdleMonitor)", &watchers::create_as_watcher<IdleWatcher>}}};
    int ticks = 0;
    const auto ticker = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (true) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
            ++ticks;
        }
    };
    asio::co_spawn(io_, watchers::run_first_supported(client, watchers::WatcherType::Idle, kOnlyGnome) || ticker(),
                   asio::detached);
    ASSERT_TRUE(drive([&] { return logs.count(Level::info, "Starting idle watcher") == 1; }));
    monitor->script("hang");

    const auto timeouts = [&] { return logs.count(Level::err, "Timeout on idle iteration after 300ms"); };
    ASSERT_TRUE(drive([&] { return timeouts() == 1; }));
    const std::size_t calls = monitor->calls();
    ASSERT_TRUE(drive([&] { return monitor->calls() > calls; }));  // the next call, which hangs too
    const int ticks_at_call = ticks;
    ASSERT_TRUE(drive([&] { return timeouts() == 2; }));
    EXPECT_GE(ticks - ticks_at_call, 5);  // the timer kept running through the hung call
    EXPECT_EQ(logs.count(Level::err, "Error on idle iteration"), 0u);

    monitor->script("t 1000");  // answers again: the next iteration reports
    ASSERT_TRUE(drive([&] { return logs.count(Level::trace, "Reporting as not idle at") >= 1; }));
    EXPECT_EQ(timeouts(), 2u);
}

}  // namespace
}  // namespace gnome_tests
