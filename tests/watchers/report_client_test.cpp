#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/recording_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/moved_clock.h"
#include "tests/support/reporting.h"
#include "tests/support/support.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers/idle.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using watchers::ReportClient;
using watchers::idle::IdleStatus;

const kv_models::Timestamp T0 =
    kv_models::Timestamp(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1).time_since_epoch()) + 10h;

class ReportClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        ::setenv("XDG_STATE_HOME", cache_.path().c_str(), 1);
        config_.port = server_.port();
        // What the report client does on its own; keeping is tests/spool's.
        config_.spool = false;
    }

    // Runs one operation on a fresh client (buckets created first).
    plovik::Status run(std::function<asio::awaitable<plovik::Status>(ReportClient&)> operation) {
        return test_support::run_async<plovik::Status>([&]() -> asio::awaitable<plovik::Status> {
            auto client = co_await ReportClient::create(config_);
            if (!client) co_return std::unexpected(client.error());
            co_return co_await operation(**client);
        });
    }

    // The heartbeats, parsed, after the two bucket requests.
    std::vector<nlohmann::json> heartbeats(const std::string& bucket_prefix) const {
        return test_support::heartbeats(server_, bucket_prefix);
    }

    test_support::TempDir cache_;
    fakes::RecordingServer server_;
    watchers::config::Config config_;
};

TEST_F(ReportClientTest, CreatesIdleThenWindowBucket) {
    ASSERT_TRUE(run([](ReportClient&) -> asio::awaitable<plovik::Status> { co_return plovik::Status{}; }));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    char host[256] = {};
    ::gethostname(host, sizeof host);
    EXPECT_EQ(requests[0].target, std::string("/api/0/buckets/kv-watcher-afk_") + host);
    EXPECT_EQ(requests[0].body, std::string(R"({"id":"kv-watcher-afk_)") + host +
                                    R"(","type":"afkstatus","client":"plovik","hostname":")" + host +
                                    R"(","created":null,"data":{},"metadata":{"start":null,"end":null},"events":null,"last_updated":null})");
    EXPECT_EQ(requests[1].target, std::string("/api/0/buckets/kv-watcher-window_") + host);
}

TEST_F(ReportClientTest, IdlePairsAreShiftedByOneMillisecond) {
    ASSERT_TRUE(run([](ReportClient& client) -> asio::awaitable<plovik::Status> {
        auto first = co_await client.handle_idle_status({IdleStatus::Kind::Idle, true, T0, 180s});
        if (!first) co_return first;
        auto second = co_await client.handle_idle_status({IdleStatus::Kind::Idle, false, T0, 185s});
        if (!second) co_return second;
        co_return co_await client.handle_idle_status({IdleStatus::Kind::Active, true, T0 + 5min, 0s});
    }));
    const auto sent = heartbeats("kv-watcher-afk_");
    ASSERT_EQ(sent.size(), 5u);
    const std::vector<std::tuple<std::string, std::string, double>> expected = {
        {"not-afk", "2024-05-01T10:00:00Z", 0.0},     {"afk", "2024-05-01T10:00:00Z", 180.001},
        {"afk", "2024-05-01T10:00:00Z", 185.0},       {"afk", "2024-05-01T10:04:59.999Z", 0.0},
        {"not-afk", "2024-05-01T10:05:00Z", 0.0},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i]["data"]["status"], std::get<0>(expected[i]));
        EXPECT_EQ(sent[i]["timestamp"], std::get<1>(expected[i]));
        EXPECT_EQ(sent[i]["duration"].get<double>(), std::get<2>(expected[i]));
    }
    for (const auto& r : server_.requests()) {
        if (r.target.find("heartbeat") != std::string::npos) {
            EXPECT_TRUE(r.target.ends_with("?pulsetime=185"));
        }
    }
    // The exact duration text matters to the server.
    EXPECT_NE(server_.requests()[3].body.find(R"("duration":180.001,)"), std::string::npos);
}

TEST_F(ReportClientTest, FailedFirstHeartbeatStopsThePair) {
    auto result = run([this](ReportClient& client) -> asio::awaitable<plovik::Status> {
        server_.set_status(500);
        co_return co_await client.handle_idle_status({IdleStatus::Kind::Active, true, T0, 0s});
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to send heartbeat");
    EXPECT_NE(result.error().full_text().find("500"), std::string::npos);
    EXPECT_EQ(heartbeats("kv-watcher-afk_").size(), 1u);
}

TEST_F(ReportClientTest, WindowDataWithExtraKeysAndFilters) {
    watchers::config::Filter hide;
    hide.match_app_id = *watchers::config::string_to_regex(std::string("secret"));
    config_.filters.push_back(hide);
    config_.poll_time_window = 0s;
    using Extra = std::map<std::string, std::string>;
    const Extra instance{{"wm_instance", "xterm"}};
    const Extra title{{"title", "replaced"}};
    const std::string app = "XTerm", shell = "shell", secret = "secret";
    ASSERT_TRUE(run([&](ReportClient& client) -> asio::awaitable<plovik::Status> {
        auto a = co_await client.send_active_window_with_extra(app, shell, instance);
        if (!a) co_return a;
        auto b = co_await client.send_active_window_with_extra(app, shell, title);
        if (!b) co_return b;
        co_return co_await client.send_active_window(secret, shell);
    }));
    const auto sent = heartbeats("kv-watcher-window_");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["data"].dump(), R"({"app":"XTerm","title":"shell","wm_instance":"xterm"})");
    EXPECT_EQ(sent[1]["data"].dump(), R"({"app":"XTerm","title":"replaced"})");
    EXPECT_EQ(sent[0]["duration"].dump(), "0.0");
    const auto requests = server_.requests();
    EXPECT_TRUE(requests.back().target.ends_with("/heartbeat?pulsetime=1"));
}

// Each heartbeat is written over an earlier one of its bucket: nothing of
// that one may stay in it.
TEST_F(ReportClientTest, AHeartbeatCarriesNothingOfTheOnesBefore) {
    using Map = std::map<std::string, std::string>;
    using Extra = std::optional<Map>;
    struct Case {
        std::string title;
        Extra extra;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"one", Map{{"wm_instance", "xterm"}}, R"({"app":"XTerm","title":"one","wm_instance":"xterm"})"},
        {"two", std::nullopt, R"({"app":"XTerm","title":"two"})"},
        {"three", Map{{"a", "1"}, {"wm_instance", "x"}}, R"({"a":"1","app":"XTerm","title":"three","wm_instance":"x"})"},
        {"four", std::nullopt, R"({"app":"XTerm","title":"four"})"},
        {"five", Map{{"title", "replaced"}}, R"({"app":"XTerm","title":"replaced"})"},
        {"six", Map{}, R"({"app":"XTerm","title":"six"})"},
        {"a longer seventh title", Map{{"wm_instance", "xterm"}},
         R"({"app":"XTerm","title":"a longer seventh title","wm_instance":"xterm"})"},
        {"8", std::nullopt, R"({"app":"XTerm","title":"8"})"},
        {"nine", std::nullopt, R"({"app":"XTerm","title":"nine"})"},
    };
    const std::string app = "XTerm";
    ASSERT_TRUE(run([&](ReportClient& client) -> asio::awaitable<plovik::Status> {
        for (const auto& c : cases) {
            auto sent = co_await client.send_active_window_with_extra(app, c.title, c.extra);
            if (!sent) co_return sent;
            auto idle = co_await client.handle_idle_status({IdleStatus::Kind::Active, false, T0, 0s});
            if (!idle) co_return idle;
        }
        co_return plovik::Status{};
    }));
    const auto sent = heartbeats("kv-watcher-window_");
    ASSERT_EQ(sent.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sent[i]["data"].dump(), cases[i].data) << i;
    for (const auto& beat : heartbeats("kv-watcher-afk_")) EXPECT_EQ(beat["data"].dump(), R"({"status":"not-afk"})");
}

TEST_F(ReportClientTest, NoServerSendsNothing) {
    config_.no_server = true;
    const std::string app = "app", title = "title";
    ASSERT_TRUE(run([&](ReportClient& client) -> asio::awaitable<plovik::Status> {
        auto a = co_await client.send_active_window(app, title);
        if (!a) co_return a;
        co_return co_await client.handle_idle_status({IdleStatus::Kind::Idle, true, T0, 180s});
    }));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ReportClientTest, RefusedConnectionsAreRetriedUntilTheServerIsUp) {
    server_.stop();
    server_.start_after(1500ms);
    test_support::LogCapture log("watchers::report_client");
    ASSERT_TRUE(run([](ReportClient&) -> asio::awaitable<plovik::Status> { co_return plovik::Status{}; }));
    // The first attempt is refused; a later one gets through.
    EXPECT_GE(log.count(spdlog::level::warn, "Failed to connect on attempt #0, retrying: "), 1u);
    EXPECT_EQ(server_.requests().size(), 2u);
}


// The first rule that applies decides: later rules are not looked at, not even
// with the texts the first one rewrote.
TEST_F(ReportClientTest, FirstMatchingFilterDecides) {
    using Text = std::optional<std::string>;
    struct Rule {
        Text match_app_id, match_title, replace_app_id, replace_title;
    };
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        std::optional<std::string> data;  // the window heartbeat's data; nullopt: none sent
    };
    const Text none;
    const std::vector<Case> cases = {
        {"two renames", {{"XTerm", none, "first", none}, {"XTerm", none, "second", none}},
         R"({"app":"first","title":"vim notes.txt"})"},
        {"rename before suppress", {{none, "vim (.*)", none, "$1"}, {"XTerm", none, none, none}},
         R"({"app":"XTerm","title":"notes.txt"})"},
        {"suppress before rename", {{"XTerm", none, none, none}, {none, "vim (.*)", none, "$1"}}, std::nullopt},
        {"three rules, the second and third match",
         {{"Firefox", none, none, "web"}, {none, ".*", none, "one"}, {"XTerm", ".*", "two", "two"}},
         R"({"app":"XTerm","title":"one"})"},
        {"three rules, only the last matches",
         {{"Firefox", none, none, "web"}, {none, "emacs.*", none, none}, {"XT(.*)", none, "$1", none}},
         R"({"app":"erm","title":"vim notes.txt"})"},
        {"a rewritten text is not matched again",
         {{"XTerm", none, "Term", none}, {"Term", none, none, "wrong"}, {none, "vim notes.txt", none, none}},
         R"({"app":"Term","title":"vim notes.txt"})"},
    };
    const std::string app = "XTerm", title = "vim notes.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config_.filters.clear();
        for (const auto& rule : c.rules) {
            auto app_regex = watchers::config::string_to_regex(rule.match_app_id);
            auto title_regex = watchers::config::string_to_regex(rule.match_title);
            ASSERT_TRUE(app_regex && title_regex);
            config_.filters.push_back({*app_regex, *title_regex, rule.replace_app_id, rule.replace_title});
        }
        const auto before = heartbeats("kv-watcher-window_").size();
        ASSERT_TRUE(run([&](ReportClient& client) -> asio::awaitable<plovik::Status> {
            co_return co_await client.send_active_window(app, title);
        }));
        const auto sent = heartbeats("kv-watcher-window_");
        if (!c.data) {
            EXPECT_EQ(sent.size(), before);
            continue;
        }
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back()["data"].dump(), *c.data);
    }
}

using Text = std::optional<std::string>;

watchers::config::Filter rule(Text match_app_id, Text match_title, Text replace_app_id, Text replace_title) {
    auto app_regex = watchers::config::string_to_regex(match_app_id);
    auto title_regex = watchers::config::string_to_regex(match_title);
    if (!app_regex || !title_regex) throw std::runtime_error("bad rule in the test");
    return {*app_regex, *title_regex, std::move(replace_app_id), std::move(replace_title)};
}

// Each window is filtered once and its verdict kept; the verdict of one window
// is never taken for another that shares its application id or its title.
TEST_F(ReportClientTest, AWindowIsNeverReportedWithTheVerdictOfAnother) {
    const Text none;
    // D's rule is one the engine gives up on for a title like `hostile`: that hides the window too.
    config_.filters = {rule("A", "x", none, "renamed"), rule("C", none, none, none), rule("D", "(a+)+$", none, none)};
    const std::string hostile = std::string(40, 'a') + "b";
    struct Case {
        const char* name;
        std::string app, title;
        Text data;  // nullopt: hidden
    };
    const std::vector<Case> cases = {
        {"renamed", "A", "x", R"({"app":"A","title":"renamed"})"},
        {"the same again", "A", "x", R"({"app":"A","title":"renamed"})"},
        {"same title, another app", "B", "x", R"({"app":"B","title":"x"})"},
        {"back to the first", "A", "x", R"({"app":"A","title":"renamed"})"},
        {"same app, another title", "A", "y", R"({"app":"A","title":"y"})"},
        {"hidden", "C", "y", none},
        {"the hidden one again", "C", "y", none},
        {"same title as the hidden one", "A", "y", R"({"app":"A","title":"y"})"},
        {"same app as the hidden one", "C", "x", none},
        {"the first once more", "A", "x", R"({"app":"A","title":"renamed"})"},
        {"undecided", "D", hostile, none},
        {"undecided again", "D", hostile, none},
        {"same app as the undecided one", "D", "aaa", none},
        {"same title as the undecided one", "B", hostile, R"({"app":"B","title":")" + hostile + R"("})"},
    };
    test_support::LogCapture log(std::vector<std::string>{"watchers::report_client", "watchers::config::filters"});
    ASSERT_TRUE(run([&](ReportClient& client) -> asio::awaitable<plovik::Status> {
        for (const auto& c : cases) {
            auto sent = co_await client.send_active_window(c.app, c.title);
            if (!sent) co_return sent;
        }
        co_return plovik::Status{};
    }));
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        if (c.data) expected.push_back(*c.data);
    }
    std::vector<std::string> sent;
    for (const auto& beat : heartbeats("kv-watcher-window_")) sent.push_back(beat["data"].dump());
    EXPECT_EQ(sent, expected);
    // A window reported again says again what the rules made of it.
    EXPECT_EQ(log.count(spdlog::level::trace, "Replacing title by renamed"), 4u);
    EXPECT_EQ(log.count(spdlog::level::trace, "Matched a filter, not reported"), 4u);
    EXPECT_EQ(log.count(spdlog::level::warn, "could not decide"), 1u);
}

// The rules change only at a reload; the window seen before it is filtered
// again by the new ones at its next report.
TEST_F(ReportClientTest, RulesOfAReloadApplyToTheWindowAlreadySeen) {
    const Text none;
    const std::string app = "XTerm", title = "vim notes.txt";
    const std::string shown = R"({"app":"XTerm","title":"vim notes.txt"})";
    struct Step {
        const char* name;
        std::vector<watchers::config::Filter> filters;
        Text data;  // of each of the step's two reports; nullopt: hidden
    };
    const std::vector<Step> steps = {
        {"no rules", {}, shown},
        {"a rule that hides it", {rule("XTerm", none, none, none)}, none},
        {"a rule that renames it", {rule(none, "vim (.*)", none, "$1")}, R"({"app":"XTerm","title":"notes.txt"})"},
        {"no rules again", {}, shown},
    };
    ASSERT_TRUE(run([&](ReportClient& client) -> asio::awaitable<plovik::Status> {
        for (const auto& step : steps) {
            auto config = config_;
            config.filters = step.filters;
            client.reload(config);
            for (int i = 0; i < 2; ++i) {
                auto sent = co_await client.send_active_window(app, title);
                if (!sent) co_return sent;
            }
        }
        co_return plovik::Status{};
    }));
    std::vector<std::string> expected;
    for (const auto& step : steps) {
        if (step.data) expected.insert(expected.end(), 2, *step.data);
    }
    std::vector<std::string> sent;
    for (const auto& beat : heartbeats("kv-watcher-window_")) sent.push_back(beat["data"].dump());
    EXPECT_EQ(sent, expected);
}

// The wall clock set forward (or a sleep nobody announced: the steady clock
// stood still) and back: said once each, and the first heartbeat of each
// bucket after it starts a new event (pulsetime 0) rather than stretching the
// last one over the step; a span that the step made negative is sent as 0.
TEST_F(ReportClientTest, AStepOfTheWallClockStartsTheEventsAfresh) {
    test_support::MovedClock clock;
    test_support::LogCapture log("watchers::report_client");
    const std::vector<std::chrono::nanoseconds> moves = {0s, 0s, 1h, 0s, 1500ms, -2h};
    ASSERT_TRUE(run([&](ReportClient& client) -> asio::awaitable<plovik::Status> {
        const auto before = kv_models::now_utc();
        for (const auto move : moves) {
            clock.move(move);
            auto window = co_await client.send_active_window("term", "shell");
            if (!window) co_return window;
            // An "afk" since a time taken before the clock moved.
            const auto now = kv_models::now_utc();
            auto idle = co_await client.handle_idle_status({IdleStatus::Kind::Idle, false, before, now - before});
            if (!idle) co_return idle;
        }
        co_return plovik::Status{};
    }));
    std::vector<std::string> pulsetimes;
    for (const auto& request : server_.requests()) {
        if (const auto at = request.target.find("pulsetime="); at != std::string::npos) {
            pulsetimes.push_back(request.target.substr(at + 10));
        }
    }
    const std::vector<std::string> expected = {"2", "185", "2", "185", "0", "0", "2", "185", "2", "185", "0", "0"};
    EXPECT_EQ(pulsetimes, expected);
    EXPECT_EQ(log.count(spdlog::level::info, "The system clock jumped forward by 1h"), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "The system clock jumped back by 2h"), 1u);
    EXPECT_EQ(log.count("The system clock jumped"), 2u);
    for (const auto& sent : heartbeats("kv-watcher-afk_")) EXPECT_GE(sent["duration"].get<double>(), 0.0);
    EXPECT_EQ(heartbeats("kv-watcher-afk_").back()["duration"].get<double>(), 0.0);
}

// What the running watchers' display connections say together.
TEST(ReportClientDisplay, GoneWhileOneKindSaysDownAndNoneUp) {
    auto client = ReportClient::offline(watchers::config::Config{});
    int changes = 0;
    client->set_on_display_change([&changes] { ++changes; });
    const auto gone = [&] { return client->display_status().gone; };
    EXPECT_FALSE(gone());  // no watcher has said anything

    watchers::display_link::Link x("The X server :5");
    watchers::display_link::Link wayland("The Wayland compositor at wayland-5");
    x.up();
    wayland.up();
    client->note_display("window", &x);
    client->note_display("idle", &wayland);
    x.down();
    client->note_display("window", &x);
    EXPECT_FALSE(gone()) << "the compositor is still up";
    wayland.down();
    client->note_display("idle", &wayland);
    EXPECT_TRUE(gone());
    EXPECT_EQ(client->display_status().description, "The Wayland compositor at wayland-5");  // the last one lost
    const int before = changes;
    client->note_display("idle", &wayland);
    EXPECT_EQ(changes, before) << "the same mark again is no change";

    // A kind whose watcher has no display connection says nothing.
    client->note_display("idle", nullptr);
    EXPECT_TRUE(gone());
    EXPECT_EQ(client->display_status().description, "The X server :5");
    // A reconnect, or a watcher built again, says up.
    watchers::display_link::Link fresh("The X server :5");
    fresh.up();
    client->note_display("window", &fresh);
    EXPECT_FALSE(gone());
    EXPECT_GT(changes, before);
}

}  // namespace
