// The agent as a process under the real sway, reporting to the recording server.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tests/agent/agent.h"
#include "tests/fakes/merging_server.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/support.h"
#include "tests/wayland/sway.h"

namespace wayland_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::wait_until;

class SwayAgentTest : public ::testing::Test {
protected:
    void start_agent(std::vector<std::string> options) {
        std::vector<std::string> args{"--port", std::to_string(server_.port()), "-vv"};
        args.insert(args.end(), options.begin(), options.end());
        agent_ = home_.start(std::move(args), {{"WAYLAND_DISPLAY", sway_.socket_path()},
                                               {"XDG_SESSION_TYPE", "wayland"},
                                               {"XDG_CURRENT_DESKTOP", "sway"}});
    }

    void TearDown() override {
        if (!agent_) return;
        // Whatever happened, the agent must still be running and end cleanly.
        EXPECT_TRUE(agent_->running()) << agent_->out() << agent_->err();
        agent_->signal(SIGTERM);
        EXPECT_EQ(agent_->wait(), 0) << agent_->err();
    }

    // The data of the heartbeats sent so far to the bucket whose name starts so.
    std::vector<json> sent(const std::string& bucket_prefix) const {
        std::vector<json> out;
        for (const auto& body : server_.heartbeat_bodies(bucket_prefix)) out.push_back(json::parse(body)["data"]);
        return out;
    }

    bool last_window_is(const std::string& app, const std::string& title) const {
        const auto windows = sent("kv-watcher-window_");
        return !windows.empty() && windows.back() == json{{"app", app}, {"title", title}};
    }

    Sway sway_;
    fakes::RecordingServer server_;
    agent_test::Agent home_;
    std::unique_ptr<test_support::Process> agent_;
};

TEST_F(SwayAgentTest, ReportsTheFocusedWindowAndOutlivesSway) {
    sway_.open_window("plovik-test-one", "First window");
    sway_.open_window("plovik-test-two", "Second \"window\" \xc5\xbe");  // the newest has the focus
    start_agent({"--poll-time-idle", "1"});
    EXPECT_TRUE(
        agent_->wait_for_output("Selected watcher: Wayland window (wlr-foreign-toplevel-management-unstable-v1)"));
    EXPECT_TRUE(agent_->wait_for_output("Selected watcher: Wayland idle (KDE)"));
    EXPECT_TRUE(wait_until([&] { return last_window_is("plovik-test-two", "Second \"window\" \xc5\xbe"); }))
        << agent_->out();

    sway_.focus("plovik-test-one");
    EXPECT_TRUE(wait_until([&] { return last_window_is("plovik-test-one", "First window"); })) << agent_->out();

    sway_.kill();
    EXPECT_TRUE(agent_->wait_for_output("Error on active window iteration: Event queue is not processed: "))
        << agent_->out();
    EXPECT_TRUE(agent_->wait_for_output("Error on idle iteration: Event queue is not processed: ")) << agent_->out();
}

TEST_F(SwayAgentTest, AnEmptyWorkspaceHasNoWindowToReport) {
    sway_.open_window("plovik-test-one", "First window");
    start_agent({"--poll-time-idle", "1", "-v"});  // -vvv: the watchers' debug lines
    ASSERT_TRUE(wait_until([&] { return last_window_is("plovik-test-one", "First window"); })) << agent_->out();

    // The window loses the activated state and no other gains it.
    sway_.show_workspace("2");
    ASSERT_TRUE(agent_->wait_for_output("No window has the focus")) << agent_->out();
    const std::size_t windows = sent("kv-watcher-window_").size();
    const std::size_t from = agent_->out().size();
    const std::size_t idle = sent("kv-watcher-afk_").size();
    // Three idle periods, as long as three window periods, spent there.
    ASSERT_TRUE(wait_until([&] { return sent("kv-watcher-afk_").size() >= idle + 3; })) << agent_->out();
    EXPECT_EQ(sent("kv-watcher-window_").size(), windows);
    EXPECT_EQ(agent_->out().find("ERROR", from), std::string::npos) << agent_->out().substr(from);

    sway_.show_workspace("1");
    EXPECT_TRUE(wait_until([&] { return sent("kv-watcher-window_").size() > windows; })) << agent_->out();
    EXPECT_TRUE(last_window_is("plovik-test-one", "First window")) << agent_->out();
}

TEST_F(SwayAgentTest, ReportsAfkWithoutInputAndNotAfkAfterAKey) {
    start_agent({"--idle-timeout", "1", "--poll-time-idle", "1"});
    auto statuses = [&] {
        std::vector<std::string> out;
        for (const auto& data : sent("kv-watcher-afk_")) out.push_back(data["status"]);
        return out;
    };
    auto afk_seen = [&] {
        const auto s = statuses();
        return std::find(s.begin(), s.end(), "afk") != s.end();
    };
    ASSERT_TRUE(wait_until(afk_seen)) << agent_->out();
    ASSERT_EQ(statuses().front(), "not-afk");  // active until sway said otherwise

    // From now on only "afk" is sent until input comes.
    const std::size_t before_key = statuses().size();
    sway_.press_key();
    EXPECT_TRUE(wait_until([&] {
        const auto s = statuses();
        return std::find(s.begin() + static_cast<std::ptrdiff_t>(before_key), s.end(), "not-afk") != s.end();
    })) << agent_->out();
}

// The compositor leaves out the time an inhibitor is held: with a window
// that inhibits idle, several timeouts without input stay "not-afk".
TEST_F(SwayAgentTest, AnInhibitingWindowKeepsTheUserPresent) {
    sway_.open_window("plovik-test-film", "Film");
    sway_.inhibit_idle("plovik-test-film", "open");
    start_agent({"--idle-timeout", "1", "--poll-time-idle", "1"});
    auto statuses = [&] {
        std::vector<std::string> out;
        for (const auto& data : sent("kv-watcher-afk_")) out.push_back(data["status"]);
        return out;
    };
    ASSERT_TRUE(wait_until([&] { return statuses().size() >= 6; }, 30s)) << agent_->out();
    for (const auto& status : statuses()) EXPECT_EQ(status, "not-afk");

    sway_.inhibit_idle("plovik-test-film", "none");
    EXPECT_TRUE(wait_until([&] {
        const auto s = statuses();
        return std::find(s.begin(), s.end(), "afk") != s.end();
    })) << agent_->out();
}

// Keys typed with wtype (the virtual keyboard: real input through sway's
// seat), one a second, with an idle polling period far longer: "not-afk"
// starts at the first key and "afk" at the last, each within a second of it,
// and every key falls inside a "not-afk" event.
TEST_F(SwayAgentTest, IdleBoundariesAreWithinASecondOfTheKeys) {
    fakes::MergingServer server;
    auto agent = home_.start({"--port", std::to_string(server.port()), "-vvv", "--idle-timeout", "3",
                              "--poll-time-idle", "30"},
                             {{"WAYLAND_DISPLAY", sway_.socket_path()},
                              {"XDG_SESSION_TYPE", "wayland"},
                              {"XDG_CURRENT_DESKTOP", "sway"}});
    const auto events = [&] { return server.events("kv-watcher-afk_"); };
    const auto last_is_afk = [&](std::size_t at_least) {
        const auto e = events();
        return e.size() >= at_least && e.back().data["status"] == "afk";
    };
    ASSERT_TRUE(wait_until([&] { return last_is_afk(1); }, 30s)) << agent->out() << agent->err();
    const std::size_t afk_before = events().size();

    struct Key {
        std::int64_t before, after;
    };
    std::vector<Key> keys;
    const auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The typing itself, at a person's pace: a key every second.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_until(start + i * 1s);
        const auto before = now_ns();
        sway_.press_key();
        keys.push_back({before, now_ns()});
    }
    ASSERT_TRUE(wait_until([&] { return last_is_afk(afk_before + 2); }, 30s)) << agent->out() << agent->err();
    const auto all = events();
    std::string record;
    for (const auto& e : all) {
        record += fmt::format("{} {:.3f}+{:.3f}\n", e.data["status"].get<std::string>(),
                              (e.timestamp_ns - keys[0].before) / 1e9, e.duration_ns / 1e9);
    }
    const auto& present = all[all.size() - 2];
    const auto& away = all.back();
    ASSERT_EQ(present.data["status"], "not-afk") << record;
    EXPECT_GE(present.timestamp_ns, keys.front().before) << record;
    EXPECT_LE(present.timestamp_ns, keys.front().after + 1'000'000'000) << record;
    EXPECT_GE(away.timestamp_ns, keys.back().before) << record;
    EXPECT_LE(away.timestamp_ns, keys.back().after + 1'000'000'000) << record;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const bool inside = std::any_of(all.begin(), all.end(), [&](const fakes::StoredEvent& e) {
            return e.data["status"] == "not-afk" && e.timestamp_ns <= keys[i].after &&
                   keys[i].before <= e.timestamp_ns + e.duration_ns;
        });
        EXPECT_TRUE(inside) << "key " << i << "\n" << record;
    }
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->err();
}

}  // namespace
}  // namespace wayland_test
