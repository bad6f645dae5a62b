#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/fakes/merging_server.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers/idle.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using fakes::MergingServer;
using watchers::ReportClient;
using watchers::idle::IdleStatus;

const kv_models::Timestamp T0 =
    kv_models::Timestamp(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1).time_since_epoch()) + 10h;

// Report clients on a loop the test keeps, with a private cache (the lock)
// and state directory (the spool).
class Delivery : public ::testing::Test {
protected:
    Delivery()
        : env_{{"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
               {"XDG_STATE_HOME", (dir_.path() / "state").string()}} {}

    watchers::config::Config config(std::uint16_t port) const {
        watchers::config::Config c;
        c.port = port;
        return c;
    }

    std::shared_ptr<ReportClient> client(watchers::config::Config c) {
        auto made = run(ReportClient::create(std::move(c)));
        if (!made) throw std::runtime_error(made.error().full_text());
        return *made;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return test_support::run_on(io_, std::move(task));
    }

    plovik::Status report(ReportClient& c, IdleStatus status) { return run(c.handle_idle_status(status)); }

    // Runs the loop until the client has delivered everything it kept.
    bool delivered(ReportClient& c, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (c.kept_rows() == 0 && !c.delivering()) return true;
            io_.restart();
            io_.run_one_for(50ms);
        }
        return false;
    }

    fs::path spool_file() const { return dir_.path() / "state" / "plovik" / "spool.sqlite"; }

    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    asio::io_context io_;
};

// A morning: active, a phone call away from the keyboard, back, idle again.
std::vector<IdleStatus> observations() {
    std::vector<IdleStatus> out;
    auto at = T0;
    out.push_back({IdleStatus::Kind::Active, true, at, 0s});
    for (int i = 0; i < 6; ++i) out.push_back({IdleStatus::Kind::Active, false, at += 5s, 0s});
    const auto away = at;
    out.push_back({IdleStatus::Kind::Idle, true, away, 180s});
    for (int i = 1; i <= 4; ++i) out.push_back({IdleStatus::Kind::Idle, false, away, 180s + i * 5s});
    at = away + 300s;
    out.push_back({IdleStatus::Kind::Active, true, at, 0s});
    for (int i = 0; i < 3; ++i) out.push_back({IdleStatus::Kind::Active, false, at += 5s, 0s});
    out.push_back({IdleStatus::Kind::Idle, true, at, 180s});
    return out;
}

TEST_F(Delivery, TheSameObservationsLiveAndThroughTheSpoolGiveTheSameEvents) {
    MergingServer live;
    MergingServer late(false);
    auto direct = client(config(live.port()));
    test_support::LogCapture log("watchers::report_client");
    auto kept = client(config(late.port()));
    const auto statuses = observations();
    for (const auto& status : statuses) {
        ASSERT_TRUE(report(*direct, status));
        ASSERT_TRUE(report(*kept, status));  // kept, so it succeeds
    }
    EXPECT_EQ(direct->kept_rows(), 0u);
    const std::size_t rows = kept->kept_rows();
    EXPECT_GT(rows, 0u);
    EXPECT_LT(rows, late.heartbeats() + statuses.size());  // merged on the way in
    EXPECT_EQ(log.count(spdlog::level::err, "is not taking heartbeats (tcp connect error: Connection refused); "
                                            "keeping them in "),
              1u);

    late.start();
    ASSERT_TRUE(delivered(*kept));
    const auto expected = live.events("kv-watcher-afk_");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(late.events("kv-watcher-afk_"), expected);
    EXPECT_EQ(late.buckets(), live.buckets());
    EXPECT_EQ(log.count(spdlog::level::info, "Delivered " + std::to_string(rows) + " kept heartbeats"), 1u);
    // Nothing is kept any more, and the database is closed again.
    // Each row went as one heartbeat; what comes now goes live again.
    EXPECT_EQ(late.heartbeats(), rows);
    ASSERT_TRUE(report(*kept, {IdleStatus::Kind::Active, false, T0 + 1h, 0s}));
    EXPECT_EQ(late.heartbeats(), rows + 1);
    EXPECT_EQ(kept->kept_rows(), 0u);
}

TEST_F(Delivery, ABucketDeletedOnTheServerIsCreatedAgainAndFilled) {
    MergingServer server;
    auto c = client(config(server.port()));
    ASSERT_TRUE(report(*c, {IdleStatus::Kind::Active, false, T0, 0s}));
    ASSERT_EQ(server.events("kv-watcher-afk_").size(), 1u);

    server.delete_bucket("kv-watcher-afk_");
    const auto creations = server.bucket_creations();
    ASSERT_TRUE(report(*c, {IdleStatus::Kind::Idle, true, T0 + 10s, 180s}));
    ASSERT_TRUE(delivered(*c));
    EXPECT_EQ(server.bucket_creations(), creations + 1);
    const auto events = server.events("kv-watcher-afk_");
    ASSERT_EQ(events.size(), 2u);  // not-afk then afk, in order
    EXPECT_EQ(events[0].data["status"], "not-afk");
    EXPECT_EQ(events[1].data["status"], "afk");
    EXPECT_EQ(events[1].duration_ns, std::chrono::nanoseconds(180s + 1ms).count());
}

TEST_F(Delivery, ARowRefusedForGoodIsLoggedAndRemovedAndTheRestFollow) {
    MergingServer server(false);
    auto c = client(config(server.port()));
    for (int i = 0; i < 3; ++i) {
        // Far apart: three rows.
        ASSERT_TRUE(report(*c, {IdleStatus::Kind::Active, false, T0 + i * 1h, 0s}));
    }
    ASSERT_EQ(c->kept_rows(), 3u);
    test_support::LogCapture log("watchers::report_client");
    server.set_heartbeat_status(400, 1);
    server.start();
    ASSERT_TRUE(delivered(*c));
    EXPECT_EQ(log.count(spdlog::level::err, "refuses a kept heartbeat of bucket kv-watcher-afk_"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "server answered 400 Bad Request"), 1u);
    const auto events = server.events("kv-watcher-afk_");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].timestamp_ns, (T0 + 1h).time_since_epoch().count());
}

TEST_F(Delivery, AnswersThatMayPassAreTriedAgainWithoutLosingRows) {
    MergingServer server(false);
    auto c = client(config(server.port()));
    ASSERT_TRUE(report(*c, {IdleStatus::Kind::Active, false, T0, 0s}));
    server.set_heartbeat_status(503, 2);  // two refusals: waits of 1 s and 2 s
    server.start();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(delivered(*c));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(server.events("kv-watcher-afk_").size(), 1u);
}

TEST_F(Delivery, StartUpFailsOnlyOnAFinalAnswer) {
    struct Case {
        int status;
        bool api_key;
        bool starts;
    };
    const std::vector<Case> cases = {
        {401, true, false}, {403, true, false}, {400, false, false}, {401, false, true}, {500, false, true},
        {404, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << (c.api_key ? " with a key" : ""));
        fakes::RecordingServer server;
        server.set_status(c.status);
        auto settings = config(server.port());
        if (c.api_key) settings.api_key = "key";
        auto made = run(ReportClient::create(settings));
        EXPECT_EQ(made.has_value(), c.starts);
        if (!made) {
            EXPECT_NE(made.error().full_text().find("Failed to create bucket"), std::string::npos);
        }
    }
}

TEST_F(Delivery, AStateDirectoryThatCannotBeMadeIsSaidOnceAndTriedAgain) {
    test_support::write_file(dir_.path() / "state", "not a directory");
    MergingServer server(false);
    test_support::LogCapture log("watchers::report_client");
    auto c = client(config(server.port()));
    for (int i = 0; i < 3; ++i) {
        // Neither kept nor sent: the heartbeat fails as it would without the spool.
        EXPECT_FALSE(report(*c, {IdleStatus::Kind::Active, false, T0 + i * 1h, 0s}));
    }
    EXPECT_EQ(log.count(spdlog::level::err, "Cannot keep heartbeats in " + spool_file().string()), 1u);

    fs::remove(dir_.path() / "state");
    ASSERT_TRUE(report(*c, {IdleStatus::Kind::Active, false, T0 + 5h, 0s}));
    EXPECT_EQ(c->kept_rows(), 1u);
    server.start();
    ASSERT_TRUE(delivered(*c));
    EXPECT_EQ(server.events("kv-watcher-afk_").size(), 1u);
}

TEST_F(Delivery, TheBoundIsAnnouncedOnceWhenReached) {
    MergingServer server(false);
    auto settings = config(server.port());
    settings.spool_max_mib = 1;
    auto c = client(settings);
    test_support::LogCapture log("watchers::report_client");
    const std::string padding(200, 'x');
    for (int i = 0; i < 6000; ++i) {
        ASSERT_TRUE(run(c->send_active_window("term", padding + std::to_string(i))));
    }
    EXPECT_EQ(log.count(spdlog::level::warn, "holds its bound of 1 MiB"), 1u);
    EXPECT_LT(c->kept_rows(), 6000u);
    EXPECT_GT(c->kept_rows(), 1000u);
}

TEST_F(Delivery, WithoutTheSpoolNothingIsKept) {
    MergingServer server(false);
    auto settings = config(server.port());
    settings.spool = false;
    // Today's start-up: the retries, then the error.
    auto made = run(ReportClient::create(settings));
    ASSERT_FALSE(made);
    EXPECT_FALSE(fs::exists(spool_file()));

    settings.no_server = true;
    settings.spool = true;
    auto quiet = client(settings);
    ASSERT_TRUE(report(*quiet, {IdleStatus::Kind::Active, false, T0, 0s}));
    EXPECT_EQ(quiet->kept_rows(), 0u);
    EXPECT_FALSE(fs::exists(spool_file()));
}

// A server that takes requests and never answers: the iteration's time limit
// cuts the heartbeat off, and it is kept, then delivered once answers come.
TEST_F(Delivery, AHeartbeatCutOffByTheTimeLimitIsKept) {
    fakes::RecordingServer server;
    auto c = client(config(server.port()));
    server.set_mode(fakes::ReplyMode::NeverAnswer);
    const auto before = server.requests().size();
    auto cut_off = [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(co_await asio::this_coro::executor, 300ms);
        auto outcome = co_await (c->handle_idle_status({IdleStatus::Kind::Active, false, T0, 0s}) ||
                                 limit.async_wait(asio::use_awaitable));
        co_return outcome.index() == 1;
    };
    ASSERT_TRUE(run(cut_off()));
    EXPECT_EQ(c->kept_rows(), 1u);
    ASSERT_TRUE(server.wait_for_requests(before + 1));
    const auto unanswered = server.requests()[before];

    server.set_mode(fakes::ReplyMode::Answer);
    ASSERT_TRUE(delivered(*c, 60s));
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, unanswered.target);
    EXPECT_EQ(requests.back().body, unanswered.body);
}

}  // namespace
