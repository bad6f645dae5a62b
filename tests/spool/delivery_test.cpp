#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <fstream>
#include <functional>

#include "tests/fakes/merging_server.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_file.h"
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

    // Short waits, so that a test sees many attempts; the real ones are
    // checked on their own.
    static kv_client::Schedule fast() {
        kv_client::Schedule schedule;
        schedule.first = 10ms;
        schedule.longest = 80ms;
        return schedule;
    }

    std::shared_ptr<ReportClient> client(watchers::config::Config c, kv_client::Schedule schedule = fast()) {
        auto made = run(ReportClient::create(std::move(c), schedule));
        if (!made) throw std::runtime_error(made.error().full_text());
        return *made;
    }

    // A client whose buckets the server has made.
    std::shared_ptr<ReportClient> ready_client(watchers::config::Config c, kv_client::Schedule schedule = fast()) {
        auto made = client(std::move(c), schedule);
        if (!delivered(*made)) throw std::runtime_error("the buckets were not made");
        return made;
    }

    // Rows far apart: one row each.
    void keep_rows(ReportClient& c, int n, kv_models::Timestamp from = T0) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(report(c, {IdleStatus::Kind::Active, false, from + i * 1h, 0s}));
    }

    bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
        return test_support::drive_loop(io_, condition, timeout);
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
    // The spool files moved aside, without their logs.
    std::size_t spools_aside() const {
        std::size_t aside = 0;
        for (const auto& entry : fs::directory_iterator(spool_file().parent_path())) {
            const std::string name = entry.path().filename().string();
            aside += name.starts_with("spool.sqlite.corrupt-") && !name.ends_with("-wal") && !name.ends_with("-shm");
        }
        return aside;
    }

    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    asio::io_context io_;
};

// Another process holding a lock on the spool, until destroyed: "write"
// (readers go on) or "all" (nobody else reads or writes).
std::unique_ptr<test_support::Process> lock_spool(const fs::path& file, const std::string& mode) {
    test_support::Process::Options options;
    options.argv = {SQLITE_LOCKER, file.string(), mode};
    auto locker = std::make_unique<test_support::Process>(std::move(options));
    if (!locker->wait_for_output("locked\n")) throw std::runtime_error("no lock: " + locker->err());
    return locker;
}

void unlock(std::unique_ptr<test_support::Process>& locker) {
    locker->signal(SIGTERM);
    locker->wait();
    locker.reset();
}

std::vector<std::int64_t> times_of(const std::vector<fakes::StoredEvent>& events) {
    std::vector<std::int64_t> out;
    for (const auto& e : events) out.push_back(e.timestamp_ns);
    return out;
}

std::vector<std::int64_t> hourly(int n, kv_models::Timestamp from = T0) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < n; ++i) out.push_back((from + i * 1h).time_since_epoch().count());
    return out;
}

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
    auto direct = ready_client(config(live.port()));
    test_support::LogCapture log("plovik::delivery");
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
    auto c = ready_client(config(server.port()));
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

// Only an answer that says the heartbeat itself is wrong drops it; every
// other one keeps the backlog and is tried again.
TEST_F(Delivery, OnlyAnAnswerThatTheHeartbeatIsWrongDropsARow) {
    struct Case {
        int status;
        std::string head;  // extra lines of the answer
        bool dropped;
        std::string said;  // an error line that must appear once, if any
    };
    const std::vector<Case> cases = {
        {400, "", true, "refuses a kept heartbeat of bucket kv-watcher-afk_"},
        {413, "", true, "(server answered 413 Status); dropping it"},
        {422, "", true, "(server answered 422 Status); dropping it"},
        {307, "location: http://elsewhere.test/\r\n", false, "redirects to http://elsewhere.test/"},
        {302, "", false, ""},
        {308, "location: /moved\r\n", false, "redirects to /moved"},
        {408, "", false, ""},
        {425, "", false, ""},
        {429, "retry-after: 0\r\n", false, ""},
        {401, "", false, ""},
        {403, "", false, ""},
        {500, "", false, ""},
        {503, "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        test_support::TempDir state;
        test_support::ScopedEnv env{{"XDG_STATE_HOME", state.path().string()}};
        MergingServer server(false);
        auto client_ = client(config(server.port()));
        keep_rows(*client_, 3);
        ASSERT_EQ(client_->kept_rows(), 3u);
        test_support::LogCapture log("plovik::delivery");
        server.set_heartbeat_status(c.status, c.dropped ? 1 : 2, c.head);  // the first row, twice when it is kept
        server.start();
        ASSERT_TRUE(delivered(*client_));
        const auto events = server.events("kv-watcher-afk_");
        ASSERT_EQ(events.size(), c.dropped ? 2u : 3u);
        EXPECT_EQ(events[0].timestamp_ns, (c.dropped ? T0 + 1h : T0).time_since_epoch().count());
        if (!c.said.empty()) {
            EXPECT_EQ(log.count(spdlog::level::err, c.said), 1u);
        }
        EXPECT_EQ(log.count(spdlog::level::err, "dropping it"), c.dropped ? 1u : 0u);
    }
}

// The server's wait is honoured, up to ten minutes.
TEST_F(Delivery, RetryAfterIsWaited) {
    MergingServer server(false);
    auto c = client(config(server.port()));
    keep_rows(*c, 1);
    test_support::LogCapture log("plovik::delivery");
    server.set_heartbeat_status(429, 1, "retry-after: 1\r\n");
    server.start();
    ASSERT_TRUE(delivered(*c));
    EXPECT_EQ(log.count(spdlog::level::debug, "Next delivery attempt in 1000 ms"), 1u);
    EXPECT_EQ(server.events("kv-watcher-afk_").size(), 1u);
}

// The waits between attempts: the first after 1 s (here 10 ms), doubling to
// the cap, and the first again after a delivered row.
TEST_F(Delivery, TheWaitsDoubleToTheCapAndStartAgainAfterADeliveredRow) {
    MergingServer server(false);
    auto c = client(config(server.port()));
    keep_rows(*c, 2);
    test_support::LogCapture log("plovik::delivery");
    server.script_heartbeats({503, 503, 503, 503, 503, 0, 503, 0});
    server.start();
    ASSERT_TRUE(delivered(*c));
    std::vector<std::string> waits;
    for (const auto& record : log.records())
        if (record.text.starts_with("Next delivery attempt in ")) waits.push_back(record.text.substr(25));
    EXPECT_EQ(waits, (std::vector<std::string>{"10 ms", "20 ms", "40 ms", "80 ms", "80 ms", "10 ms"}));
    EXPECT_EQ(server.events("kv-watcher-afk_").size(), 2u);
}

// A server that loses the bucket while the backlog is being delivered: made
// again, and every row delivered; a 404 right after it was made again waits
// and makes it again, dropping nothing.
TEST_F(Delivery, ABucketLostWhileDeliveringIsMadeAgainAndEveryRowDelivered) {
    struct Case {
        std::string name;
        std::function<void(MergingServer&)> lose;
        std::size_t creations;  // beyond the first
        std::size_t waits;
    };
    const std::vector<Case> cases = {
        {"lost at the third row", [](MergingServer& s) { s.lose_bucket_at("kv-watcher-afk_", 3); }, 1, 0},
        {"404 again right after", [](MergingServer& s) { s.script_heartbeats({0, 404, 404, 0}); }, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir state;
        test_support::ScopedEnv env{{"XDG_STATE_HOME", state.path().string()}};
        MergingServer server(false);
        auto client_ = client(config(server.port()));
        keep_rows(*client_, 5);
        c.lose(server);
        test_support::LogCapture log("plovik::delivery");
        server.start();
        ASSERT_TRUE(delivered(*client_));
        EXPECT_EQ(log.count(spdlog::level::debug, "Next delivery attempt"), c.waits);
        const auto events = server.events("kv-watcher-afk_");
        std::vector<std::int64_t> times;
        for (const auto& e : events) times.push_back(e.timestamp_ns);
        std::vector<std::int64_t> expected;
        const std::size_t first = c.name.starts_with("lost") ? 2 : 0;  // what the lost bucket held went with it
        for (std::size_t i = first; i < 5; ++i) expected.push_back((T0 + i * 1h).time_since_epoch().count());
        EXPECT_EQ(times, expected);
        // idle and window at start-up, then the idle bucket again
        EXPECT_EQ(server.bucket_creations(), 2 + c.creations);
    }
}

// With the spool on, start-up does not wait for the server, whatever it
// answers: a server that takes the requests and never answers, with no time
// limit worth the name, would hold it until the deadline.
TEST_F(Delivery, StartUpNeverWaitsForTheServer) {
    fakes::RecordingServer silent;
    silent.set_mode(fakes::ReplyMode::NeverAnswer);
    auto patient = fast();
    patient.request_limit = 24h;
    auto made = run(ReportClient::create(config(silent.port()), patient));
    ASSERT_TRUE(made) << made.error().full_text();
    ASSERT_TRUE(report(**made, {IdleStatus::Kind::Active, false, T0, 0s}));  // held until the buckets are made
    EXPECT_EQ((*made)->kept_rows(), 1u);
    ASSERT_TRUE(silent.wait_for_requests(1));  // the delivery task's, on its own

    struct Case {
        int status;  // to the bucket creations
        bool api_key;
    };
    const std::vector<Case> cases = {{307, false}, {429, false}, {401, true}, {400, false}, {500, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << (c.api_key ? " with a key" : ""));
        test_support::TempDir state;
        test_support::ScopedEnv env{{"XDG_STATE_HOME", state.path().string()}};
        fakes::RecordingServer server;
        server.set_status(c.status);
        auto settings = config(server.port());
        if (c.api_key) settings.api_key = "key";
        auto client_ = client(settings);
        ASSERT_TRUE(report(*client_, {IdleStatus::Kind::Active, false, T0, 0s}));
        ASSERT_TRUE(run_until([&] { return server.requests().size() >= 3; }));  // the creations, tried again
        server.set_status(200);
        ASSERT_TRUE(delivered(*client_));
        const auto requests = server.requests();
        EXPECT_NE(requests.back().target.find("/heartbeat?pulsetime=185"), std::string::npos);
    }
}

TEST_F(Delivery, AStateDirectoryThatCannotBeMadeIsSaidOnceAndTriedAgain) {
    test_support::write_file(dir_.path() / "state", "not a directory");
    MergingServer server(false);
    test_support::LogCapture log("plovik::delivery");
    auto c = client(config(server.port()));
    // Held in memory, in order, until the spool or the server takes them.
    keep_rows(*c, 3);
    ASSERT_TRUE(run_until([&] { return log.count(spdlog::level::debug, "Next delivery attempt") >= 3; }));
    EXPECT_EQ(log.count(spdlog::level::err, "Cannot keep heartbeats in " + spool_file().string()), 1u);
    EXPECT_EQ(c->kept_rows(), 3u);

    fs::remove(dir_.path() / "state");
    keep_rows(*c, 1, T0 + 5h);
    ASSERT_TRUE(run_until([&] { return fs::exists(spool_file()); }));
    server.start();
    ASSERT_TRUE(delivered(*c));
    const auto events = server.events("kv-watcher-afk_");
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_LT(events[i].timestamp_ns, events[i + 1].timestamp_ns);
}

TEST_F(Delivery, TheBoundIsAnnouncedOnceWhenReached) {
    MergingServer server(false);
    auto settings = config(server.port());
    settings.spool_max_mib = 1;
    auto c = client(settings);
    test_support::LogCapture log("plovik::delivery");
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
    // The old start-up: the retries, then the error.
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
    auto c = ready_client(config(server.port()));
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

namespace {

// A row the server has taken is removed, never sent again; while the spool
// cannot be written it waits, and so do the live heartbeats behind it.
TEST_F(Delivery, ARowTheServerTookIsNeverSentAgainWhileItCannotBeRemoved) {
    MergingServer server(false);
    auto c = client(config(server.port()));
    keep_rows(*c, 3);
    auto locker = lock_spool(spool_file(), "write");
    test_support::LogCapture log("plovik::delivery");
    server.start();
    ASSERT_TRUE(run_until([&] { return log.count(spdlog::level::debug, "Next delivery attempt") >= 4; }));
    EXPECT_EQ(server.heartbeat_requests(), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "it is not sent again"), 1u);
    keep_rows(*c, 4, T0 + 3h);  // live ones, behind the kept rows

    unlock(locker);
    ASSERT_TRUE(delivered(*c));
    EXPECT_EQ(times_of(server.events("kv-watcher-afk_")), hourly(7));
    EXPECT_EQ(server.heartbeat_requests(), 7u);  // each once
    EXPECT_EQ(log.count(spdlog::level::info, "Delivered 3 kept heartbeats"), 1u);
}

// Another process holding the spool: nothing waits on it, nothing is lost,
// and every bucket's heartbeats reach the server in order once it lets go.
TEST_F(Delivery, AnotherProcessHoldingTheSpoolCostsNeitherTimeNorHeartbeats) {
    struct Case {
        std::string mode;
        bool restart;  // the agent starts while the lock is held, with rows of a run before
    };
    // ("all" can only be taken while the agent has the file closed.)
    const std::vector<Case> cases = {{"write", false}, {"write", true}, {"all", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + (c.restart ? " at start-up" : ""));
        test_support::TempDir state;
        test_support::ScopedEnv env{{"XDG_STATE_HOME", state.path().string()}};
        const fs::path file = state.path() / "plovik" / "spool.sqlite";
        MergingServer server(false);
        std::shared_ptr<ReportClient> agent;
        std::unique_ptr<test_support::Process> locker;
        if (c.restart) {
            {
                // A run before, on a loop of its own that ends with it, as a process would.
                asio::io_context earlier;
                auto first = test_support::run_on(earlier, ReportClient::create(config(server.port()), fast()));
                ASSERT_TRUE(first);
                for (int i = 0; i < 2; ++i) {
                    ASSERT_TRUE(test_support::run_on(
                        earlier, (*first)->handle_idle_status({IdleStatus::Kind::Active, false, T0 + i * 1h, 0s})));
                }
            }
            locker = lock_spool(file, c.mode);
            agent = client(config(server.port()));
            server.start();  // and up: only the lock stands between
        } else {
            agent = client(config(server.port()));
            keep_rows(*agent, 2);
            locker = lock_spool(file, c.mode);
        }
        // Bounds what the lock may cost: waiting seconds on it per heartbeat,
        // as SQLite's busy handler would, does not finish by the deadline.
        auto reports = [&]() -> asio::awaitable<bool> {
            for (int i = 2; i < 32; ++i) {
                if (!co_await agent->handle_idle_status({IdleStatus::Kind::Active, false, T0 + i * 1h, 0s}))
                    co_return false;
            }
            co_return true;
        };
        test_support::LogCapture log("plovik::delivery");
        ASSERT_TRUE(test_support::run_on(io_, reports(), 20s));
        // Each attempt of the delivery meets the lock too.
        ASSERT_TRUE(run_until([&] { return log.count(spdlog::level::debug, "Next delivery attempt") >= 30; }, 20s));
        unlock(locker);
        server.start();
        ASSERT_TRUE(delivered(*agent));
        EXPECT_EQ(times_of(server.events("kv-watcher-afk_")), hourly(32));
    }
}

// A spool that goes bad while the agent runs is moved aside once and a new
// one started; what comes after is kept there and delivered.
TEST_F(Delivery, ASpoolThatGoesBadWhileRunningIsMovedAsideAndStartedAgain) {
    MergingServer server(false);
    auto c = client(config(server.port()));
    keep_rows(*c, 2);
    ASSERT_TRUE(fs::exists(spool_file()));
    test_support::LogCapture log(std::vector<std::string>{"plovik::delivery", "kv_client::spool"});
    {
        std::string noise(fs::file_size(spool_file()), '\0');
        for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
        std::ofstream(spool_file(), std::ios::binary | std::ios::in) << noise;  // in place, as it is open
        fs::resize_file(spool_file().string() + "-wal", 0);
        const auto shm = spool_file().string() + "-shm";
        std::ofstream(shm, std::ios::binary | std::ios::in) << std::string(fs::file_size(shm), '\0');
    }
    keep_rows(*c, 3, T0 + 10h);
    server.start();
    ASSERT_TRUE(delivered(*c));
    EXPECT_EQ(times_of(server.events("kv-watcher-afk_")), hourly(3, T0 + 10h));
    EXPECT_EQ(spools_aside(), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "is not a usable database"), 1u);
}

// Two agents for two servers share the file. When its table goes, the first
// to notice moves it aside and starts a new one, and the other goes on in
// that one rather than moving it aside in turn.
TEST_F(Delivery, ASharedSpoolThatLosesItsTableIsMovedAsideOnce) {
    MergingServer one(false);
    MergingServer two(false);
    auto first = client(config(one.port()));
    auto second = client(config(two.port()));
    keep_rows(*first, 2);
    keep_rows(*second, 2);
    ASSERT_NO_THROW(test_support::exec_sql(spool_file(), "DROP TABLE heartbeat"));
    test_support::LogCapture log("kv_client::spool");
    keep_rows(*first, 3, T0 + 10h);
    keep_rows(*second, 3, T0 + 10h);
    one.start();
    two.start();
    ASSERT_TRUE(delivered(*first));
    ASSERT_TRUE(delivered(*second));
    EXPECT_EQ(times_of(one.events("kv-watcher-afk_")), hourly(3, T0 + 10h));
    EXPECT_EQ(times_of(two.events("kv-watcher-afk_")), hourly(3, T0 + 10h));
    EXPECT_EQ(spools_aside(), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "is not a usable database (no such table: heartbeat)"), 1u);
}

}  // namespace

namespace {

// What is sent of an application id or a title is at most 4096 bytes, cut at
// a character boundary, and the rules decide on what is sent.
TEST_F(Delivery, LongTextsAreCutAtACharacterBoundaryBeforeTheRules) {
    MergingServer server;
    auto settings = config(server.port());
    // Hides titles that end in "secret": a cut title no longer does.
    auto pattern = watchers::config::string_to_regex(".*secret");
    ASSERT_TRUE(pattern && *pattern);
    settings.filters.push_back({std::nullopt, *pattern, std::nullopt, std::nullopt});
    auto c = ready_client(settings);
    test_support::LogCapture log("watchers::report_client");
    struct Case {
        std::string app_id;
        std::string title;
        std::string sent_app_id;
        std::string sent_title;
    };
    const std::string a4095(4095, 'a');
    const std::vector<Case> cases = {
        {"term", std::string(4096, 'a'), "term", std::string(4096, 'a')},
        {"term", std::string(4097, 'b'), "term", std::string(4096, 'b')},
        {"term", a4095 + "\xc3\xa9", "term", a4095},                         // é across the limit
        {"term", std::string(4094, 'c') + "\xe2\x82\xac", "term", std::string(4094, 'c')},  // €
        {std::string(5000, 'd'), "t", std::string(4096, 'd'), "t"},
        {"term", std::string(3 << 20, 'e') + "secret", "term", std::string(4096, 'e')},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& k = cases[i];
        SCOPED_TRACE(i);
        ASSERT_TRUE(run(c->send_active_window(k.app_id, k.title)));
        const auto events = server.events("kv-watcher-window_");
        ASSERT_EQ(events.size(), i + 1);
        EXPECT_EQ(events.back().data["app"], k.sent_app_id);
        EXPECT_EQ(events.back().data["title"], k.sent_title);
    }
    // Said once per window, not per iteration.
    const auto before = log.count(spdlog::level::debug, "Cut ");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(c->send_active_window("term", std::string(5000, 'f'))));
    EXPECT_EQ(log.count(spdlog::level::debug, "Cut "), before + 1);
}

// One huge title cannot empty the spool: it is cut, and kept behind the rest.
TEST_F(Delivery, AHugeTitleEvictsNoBacklog) {
    MergingServer server(false);
    auto settings = config(server.port());
    settings.spool_max_mib = 1;
    auto c = client(settings);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(run(c->send_active_window("term", "window " + std::to_string(i))));
    ASSERT_TRUE(run(c->send_active_window("term", std::string(3 << 20, 'x'))));
    EXPECT_EQ(c->kept_rows(), 51u);
    server.start();
    ASSERT_TRUE(delivered(*c));
    const auto events = server.events("kv-watcher-window_");
    ASSERT_EQ(events.size(), 51u);
    EXPECT_EQ(events.front().data["title"], "window 0");
    EXPECT_EQ(events.back().data["title"].get<std::string>().size(), 4096u);
}

// With rows of an earlier run and the server up, start-up raises no alarm:
// the rows go, then what comes after.
TEST_F(Delivery, KeptRowsAndAServerThatIsUpRaiseNoAlarm) {
    MergingServer server(false);
    {
        asio::io_context earlier;
        auto first = test_support::run_on(earlier, ReportClient::create(config(server.port()), fast()));
        ASSERT_TRUE(first);
        ASSERT_TRUE(test_support::run_on(earlier, (*first)->handle_idle_status({IdleStatus::Kind::Active, false, T0, 0s})));
    }
    server.start();
    test_support::LogCapture log("plovik::delivery");
    auto c = client(config(server.port()));
    keep_rows(*c, 2, T0 + 1h);
    ASSERT_TRUE(delivered(*c));
    EXPECT_EQ(times_of(server.events("kv-watcher-afk_")), hourly(3));
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(log.count(spdlog::level::warn, ""), 0u);
}

}  // namespace

namespace {

// What waits in memory when the agent ends (here: before the server made
// the buckets) is kept on disk for the next run.
TEST_F(Delivery, WhatMemoryHoldsAtTheEndIsKeptForTheNextRun) {
    fakes::RecordingServer server;
    server.set_mode(fakes::ReplyMode::NeverAnswer);
    {
        asio::io_context loop;
        auto c = test_support::run_on(loop, ReportClient::create(config(server.port()), fast()));
        ASSERT_TRUE(c);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(test_support::run_on(
                loop, (*c)->handle_idle_status({IdleStatus::Kind::Active, false, T0 + i * 1h, 0s})));
        }
        EXPECT_FALSE(fs::exists(spool_file()));  // nothing failed yet: held in memory
    }
    auto spool = kv_client::Spool::open(spool_file(), "127.0.0.1:" + std::to_string(server.port()), 1 << 20);
    ASSERT_TRUE(spool);
    EXPECT_EQ((*spool)->rows(), 2u);
}

}  // namespace

namespace {

// What memory holds goes first: a live heartbeat waits behind it even when
// nothing of its bucket is on disk, and behind a single one as behind many.
TEST_F(Delivery, WhatMemoryHoldsGoesBeforeTheLiveHeartbeatsBehindIt) {
    test_support::write_file(dir_.path() / "state", "not a directory");  // the spool cannot be opened
    for (const int held : {3, 1}) {
        SCOPED_TRACE(held);
        MergingServer server;
        auto schedule = fast();
        schedule.first = 300ms;  // no attempt of the delivery before the live report below
        auto c = ready_client(config(server.port()), schedule);
        server.stop();
        keep_rows(*c, held);
        // (Not counted while the delivery has one in flight.)
        ASSERT_TRUE(run_until([&] { return c->kept_rows() == static_cast<std::size_t>(held); }));
        server.start();
        keep_rows(*c, 1, T0 + held * 1h);
        ASSERT_TRUE(delivered(*c));
        EXPECT_EQ(times_of(server.events("kv-watcher-afk_")), hourly(held + 1));
    }
}

// The one heartbeat memory held, in flight to a server slow to answer: a
// live one of its bucket waits behind it, and goes after it once it is cut
// off by the time limit and sent again.
TEST_F(Delivery, ALiveHeartbeatWaitsBehindTheOneInFlight) {
    test_support::write_file(dir_.path() / "state", "not a directory");  // the spool cannot be opened
    fakes::RecordingServer server;
    auto schedule = fast();
    schedule.request_limit = 500ms;
    auto c = ready_client(config(server.port()), schedule);
    server.stop();
    keep_rows(*c, 1);
    ASSERT_TRUE(run_until([&] { return c->kept_rows() == 1; }));
    const auto before = server.requests().size();
    server.set_mode(fakes::ReplyMode::NeverAnswer);
    server.start();
    ASSERT_TRUE(run_until([&] { return server.requests().size() > before; }));  // the held one, unanswered
    server.set_mode(fakes::ReplyMode::Answer);
    keep_rows(*c, 1, T0 + 1h);
    ASSERT_TRUE(delivered(*c));
    std::vector<std::int64_t> sent;
    const auto requests = server.requests();
    for (std::size_t i = before + 1; i < requests.size(); ++i) {
        if (requests[i].target.find("/heartbeat?") == std::string::npos) continue;
        const auto stamp = fakes::parse_utc(nlohmann::json::parse(requests[i].body).at("timestamp").get<std::string>());
        ASSERT_TRUE(stamp) << requests[i].body;
        sent.push_back(*stamp);
    }
    EXPECT_EQ(sent, hourly(2));
}

}  // namespace
