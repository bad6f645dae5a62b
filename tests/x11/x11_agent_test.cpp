// The agent as a process under Xvfb and openbox, reporting to the recording server.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/agent/agent.h"
#include "tests/fakes/merging_server.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/support.h"
#include "tests/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using test_support::wait_until;
using x11_test::DisplayClient;
using x11_test::Openbox;
using x11_test::Xvfb;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01T09:30:00.123Z" and the like, as the agent writes them.
Time parse_time(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, consumed = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) {
        throw std::runtime_error("not a time: " + text);
    }
    std::chrono::nanoseconds fraction{0};
    if (text[consumed] == '.') {
        std::string digits;
        for (std::size_t i = consumed + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            digits += text[i];
        }
        digits.resize(9, '0');
        fraction = std::chrono::nanoseconds(std::stoll(digits));
    }
    const auto day = std::chrono::sys_days(std::chrono::year(y) / mo / d);
    return day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) + fraction;
}

class X11AgentTest : public ::testing::Test {
protected:
    void start_agent(std::vector<std::string> options = {}) {
        std::vector<std::string> args{"--port", std::to_string(server_.port()), "-vvv"};
        args.insert(args.end(), options.begin(), options.end());
        agent_ = home_.start(std::move(args), {{"DISPLAY", xvfb_.display()}, {"XDG_SESSION_TYPE", "x11"}});
    }

    void TearDown() override {
        if (!agent_) return;
        // Whatever happened, the agent must still be running and end cleanly.
        EXPECT_TRUE(agent_->running()) << agent_->out() << agent_->err();
        agent_->signal(SIGTERM);
        EXPECT_EQ(agent_->wait(), 0) << agent_->err();
    }

    // Bodies of the heartbeats sent to the bucket whose name starts so.
    std::vector<json> heartbeats(std::string_view bucket) const {
        std::vector<json> out;
        const std::string prefix = "/api/0/buckets/" + std::string(bucket);
        for (const auto& request : server_.requests()) {
            if (request.target.starts_with(prefix) && request.target.find("/heartbeat?") != std::string::npos) {
                out.push_back(json::parse(request.body));
            }
        }
        return out;
    }
    std::vector<json> window_heartbeats() const { return heartbeats("kv-watcher-window_"); }
    std::vector<json> idle_heartbeats() const { return heartbeats("kv-watcher-afk_"); }

    bool window_reported(const std::string& app) const {
        for (const json& beat : window_heartbeats()) {
            if (beat["data"]["app"] == app) return true;
        }
        return false;
    }

    Xvfb xvfb_;
    std::optional<Openbox> openbox_{std::in_place, xvfb_.display()};
    DisplayClient peer_{xvfb_.display()};
    fakes::RecordingServer server_;
    agent_test::Agent home_;
    std::unique_ptr<test_support::Process> agent_;
};

TEST_F(X11AgentTest, ReportsTheFocusedWindowEveryPeriodAndFollowsTheFocus) {
    // Started before the first focus, which the window manager's own window
    // holds then: nothing has the focus until a window gets it.
    start_agent();
    ASSERT_TRUE(agent_->wait_for_output("Selected watcher: X11 window")) << agent_->out();
    EXPECT_NE(agent_->out().find("Selected watcher: X11 idle (screensaver)"), std::string::npos);
    ASSERT_TRUE(agent_->wait_for_output("No window has the focus")) << agent_->out();
    const xcb_window_t alpha = peer_.create_window({.wm_class = "alpha\0Alpha\0"s, .title = "Alpha \"one\""});
    const xcb_window_t beta = peer_.create_window({.wm_class = "beta\0Beta\0"s, .title = "Beta \xc3\xa9"});
    ASSERT_TRUE(peer_.activate(beta));
    auto reported = [&](const std::string& app) {
        std::vector<json> out;
        for (json& beat : window_heartbeats()) {
            if (beat["data"]["app"] == app) out.push_back(std::move(beat));
        }
        return out;
    };
    ASSERT_TRUE(wait_until([&] { return reported("Beta").size() >= 3; })) << agent_->out();
    for (const json& beat : reported("Beta")) {
        EXPECT_EQ(beat["data"], (json{{"app", "Beta"}, {"title", "Beta \xc3\xa9"}, {"wm_instance", "beta"}}));
        EXPECT_EQ(beat["duration"], 0.0);
    }
    auto sent = window_heartbeats();
    for (std::size_t i = 1; i < sent.size(); ++i) {
        // An iteration, then a wait of one period.
        EXPECT_GE(parse_time(sent[i]["timestamp"]) - parse_time(sent[i - 1]["timestamp"]), 1s);
    }

    ASSERT_TRUE(peer_.activate(alpha));
    const std::size_t before = window_heartbeats().size();
    ASSERT_TRUE(wait_until([&] { return window_heartbeats().back()["data"]["app"] == "Alpha"; }));
    // One heartbeat may have been on its way already; the next one shows the change.
    sent = window_heartbeats();
    std::size_t first_alpha = before;
    while (sent[first_alpha]["data"]["app"] != "Alpha") ++first_alpha;
    EXPECT_LE(first_alpha, before + 1);
    EXPECT_EQ(sent[first_alpha]["data"], (json{{"app", "Alpha"}, {"title", "Alpha \"one\""}, {"wm_instance", "alpha"}}));
}

TEST_F(X11AgentTest, GoesAfkWithoutInputAndBackOnInput) {
    peer_.create_window({.wm_class = "term\0Term\0"s, .title = "t"});
    // Nothing has touched the new server's input: its last input lies before this.
    const Time started = std::chrono::system_clock::now();
    start_agent({"--idle-timeout", "3", "--poll-time-idle", "1"});

    // The change to idle, then at least one heartbeat of the idle time going on.
    std::size_t went_idle = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto sent = idle_heartbeats();
            for (went_idle = 0; went_idle < sent.size() && sent[went_idle]["data"]["status"] != "afk";) ++went_idle;
            return went_idle + 2 < sent.size();
        },
        20s));
    auto sent = idle_heartbeats();
    ASSERT_GE(went_idle, 1U);
    // Reported back-dated to the last input: "not-afk" ending there, "afk" from there on.
    EXPECT_EQ(sent[went_idle - 1]["data"]["status"], "not-afk");
    EXPECT_EQ(sent[went_idle - 1]["duration"], 0.0);
    EXPECT_EQ(sent[went_idle - 1]["timestamp"], sent[went_idle]["timestamp"]);
    const double idle_for = sent[went_idle]["duration"];
    EXPECT_GE(idle_for, 3.001);
    EXPECT_NEAR(idle_for - std::floor(idle_for), 0.001, 1e-9);  // whole seconds and 1 ms
    EXPECT_LT(parse_time(sent[went_idle]["timestamp"]), started + 1s);  // seconds are whole
    EXPECT_EQ(sent[went_idle + 1]["data"]["status"], "afk");
    EXPECT_GT(sent[went_idle + 2]["duration"].get<double>(), sent[went_idle + 1]["duration"].get<double>());

    peer_.fake_input();
    std::size_t back = 0;
    ASSERT_TRUE(wait_until([&] {
        const auto now = idle_heartbeats();
        for (back = went_idle; back < now.size() && now[back]["data"]["status"] != "not-afk";) ++back;
        return back < now.size();
    }));
    sent = idle_heartbeats();
    EXPECT_EQ(sent[back - 1]["data"]["status"], "afk");
    EXPECT_EQ(sent[back - 1]["duration"], 0.0);
    EXPECT_EQ(sent[back]["duration"], 0.0);
    EXPECT_EQ(parse_time(sent[back]["timestamp"]) - parse_time(sent[back - 1]["timestamp"]), 1ms);
}

TEST_F(X11AgentTest, WithEveryWindowClosedNothingIsReportedAndNothingFails) {
    const xcb_window_t only = peer_.create_window({.wm_class = "only\0Only\0"s, .title = "one"});
    ASSERT_TRUE(peer_.activate(only));
    start_agent({"--poll-time-idle", "1"});
    ASSERT_TRUE(wait_until([&] { return window_reported("Only"); })) << agent_->out();

    // openbox leaves _NET_ACTIVE_WINDOW naming the closed window and parks
    // the focus on a window of its own.
    peer_.destroy_window(only);
    ASSERT_TRUE(agent_->wait_for_output("No window has the focus")) << agent_->out();
    const std::size_t sent = window_heartbeats().size();
    const std::size_t from = agent_->out().size();
    // Four idle periods (as long as four window periods) of nothing focused:
    // no heartbeat, no error line, no new connection to the X server, and the
    // state not said again.
    const std::size_t idle_before = idle_heartbeats().size();
    ASSERT_TRUE(wait_until([&] { return idle_heartbeats().size() >= idle_before + 4; })) << agent_->out();
    const std::string since = agent_->out().substr(from);
    EXPECT_EQ(window_heartbeats().size(), sent);
    EXPECT_EQ(since.find("ERROR"), std::string::npos) << since;
    EXPECT_EQ(since.find("econnect"), std::string::npos) << since;
    EXPECT_EQ(since.find("No window has the focus"), std::string::npos) << since;

    // The next window to get the focus is reported.
    ASSERT_TRUE(peer_.activate(peer_.create_window({.wm_class = "next\0Next\0"s})));
    EXPECT_TRUE(wait_until([&] { return window_reported("Next"); })) << agent_->out();
}

TEST_F(X11AgentTest, ALatin1WmNameIsReportedAsUtf8) {
    // Older toolkits set only WM_NAME, of type STRING (ISO-8859-1).
    const xcb_window_t window = peer_.create_window({.wm_class = "old\0Old\0"s});
    peer_.set_property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, "Caf\xe9 \xfc" "ber");
    ASSERT_TRUE(peer_.activate(window));
    start_agent();
    ASSERT_TRUE(wait_until([&] { return window_reported("Old"); })) << agent_->out();
    EXPECT_EQ(window_heartbeats().back()["data"]["title"], "Caf\xc3\xa9 \xc3\xbc" "ber");
}

TEST_F(X11AgentTest, ResumesWhenTheXServerComesBack) {
    ASSERT_TRUE(peer_.activate(peer_.create_window({.wm_class = "before\0Before\0"s})));
    start_agent();
    ASSERT_TRUE(wait_until([&] { return window_reported("Before"); })) << agent_->out();

    xvfb_.kill();
    openbox_.reset();  // it ends with its server
    ASSERT_TRUE(agent_->wait_for_output("Failed to reconnect to X11"));
    ASSERT_TRUE(agent_->wait_for_output("Error on active window iteration"));
    EXPECT_TRUE(agent_->running());

    xvfb_.restart();
    const std::size_t idle_before = idle_heartbeats().size();
    DisplayClient again(xvfb_.display());
    again.set_active_window(again.create_window({.wm_class = "after\0After\0"s, .title = "back"}));
    ASSERT_TRUE(wait_until([&] { return window_reported("After"); })) << agent_->out();
    ASSERT_TRUE(wait_until([&] { return idle_heartbeats().size() > idle_before; }, 15s)) << agent_->out();
}

// The agent learns whether the X server is there from its watchers' own
// connections: a running agent opens no other one. The server's audit
// lines count every connection it accepts, also one closed before the X
// handshake; the stretch watched is longer than any period of the agent.
TEST(X11AgentConnections, ARunningAgentOpensNoConnectionOfItsOwn) {
    Xvfb xvfb({"-audit", "2"});
    DisplayClient display(xvfb.display());
    display.set_active_window(display.create_window({.wm_class = "term\0Term\0"s, .title = "shell"}));
    fakes::RecordingServer server;
    agent_test::Agent home;
    auto agent = home.start({"--port", std::to_string(server.port()), "-vvv"},
                            {{"DISPLAY", xvfb.display()}, {"XDG_SESSION_TYPE", "x11"}});
    const auto beats = [&](std::string_view bucket) {
        return std::ranges::count_if(server.requests(), [&](const auto& request) {
            return request.target.find(bucket) != std::string::npos &&
                   request.target.find("/heartbeat?") != std::string::npos;
        });
    };
    // Both watchers have made their connections once both have reported.
    ASSERT_TRUE(wait_until([&] { return beats("kv-watcher-window_") > 0 && beats("kv-watcher-afk_") > 0; }))
        << agent->out();
    // Connections and disconnections; the server writes one line of a run of
    // equal ones and "last message repeated N times" when another comes.
    const auto clients = [&] {
        static const std::regex kLine(R"(client \d+ (connected from|disconnected)|last message repeated (\d+) times)");
        const std::string log = xvfb.log();
        std::size_t count = 0;
        for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it) {
            count += (*it)[2].matched ? std::stoul((*it)[2].str()) : 1;
        }
        return count;
    };
    // A connection of the test's own, in and out, makes the server write
    // out what it holds back.
    const auto written_out = [&] {
        const auto before = clients();
        DisplayClient{xvfb.display()}.sync();
        EXPECT_TRUE(wait_until([&] { return clients() >= before + 2; }, 10s)) << xvfb.log();
        return clients();
    };
    const auto before = written_out();
    const auto idle_before = beats("kv-watcher-afk_");
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(written_out() - before, 2u) << "only the test's own connection, in and out:\n" << xvfb.log();
    // And the agent's own connections still work.
    EXPECT_TRUE(wait_until([&] { return beats("kv-watcher-afk_") > idle_before; }, 15s)) << agent->out();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->err();
}

// Away across a restart of the agent: the new run's first reading is no
// change, so by the server's merging rule its "afk" continues the event of
// the run before; no "not-afk" is written into the time away, and no second
// "afk" event overlaps the first.
TEST(X11AgentRestart, ARestartWhileAwayContinuesTheAfkEvent) {
    Xvfb xvfb;
    DisplayClient display(xvfb.display());
    display.set_active_window(display.create_window({.wm_class = "term\0Term\0"s, .title = "shell"}));
    fakes::MergingServer server;
    agent_test::Agent home;
    auto start = [&] {
        return home.start({"--port", std::to_string(server.port()), "--idle-timeout", "2", "--poll-time-idle", "1",
                           "-vvv"},
                          {{"DISPLAY", xvfb.display()}, {"XDG_SESSION_TYPE", "x11"}});
    };
    const auto afk_events = [&] { return server.events("kv-watcher-afk_"); };
    const auto away_for = [&](std::int64_t ns) {
        const auto events = afk_events();
        return !events.empty() && events.back().data["status"] == "afk" && events.back().duration_ns >= ns;
    };
    display.fake_input();
    auto agent = start();
    ASSERT_TRUE(wait_until([&] { return away_for(3'000'000'000); }, 30s)) << agent->out();
    agent->signal(SIGTERM);
    ASSERT_EQ(agent->wait(), 0) << agent->err();
    const auto before = afk_events();

    agent = start();
    ASSERT_TRUE(agent->wait_for_output("Idle at start")) << agent->out();
    const auto until = before.back().duration_ns + 3'000'000'000;
    ASSERT_TRUE(wait_until([&] { return away_for(until); }, 30s)) << agent->out();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->err();

    const auto after = afk_events();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i + 1 < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
    EXPECT_EQ(after.back().timestamp_ns, before.back().timestamp_ns);
    for (std::size_t i = 0; i + 1 < after.size(); ++i) {
        EXPECT_LE(after[i].timestamp_ns + after[i].duration_ns, after[i + 1].timestamp_ns) << i;
    }
    EXPECT_EQ(agent->out().find("Reporting as changed"), std::string::npos) << agent->out();
}

}  // namespace
