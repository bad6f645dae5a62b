#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kv-client/delivery.h"
#include "kv-client/spool.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kv_client::Spool;

const kv_models::Timestamp T0 =
    kv_models::Timestamp(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1).time_since_epoch()) + 10h;

kv_models::Event window(std::string title, kv_models::Timestamp at, std::chrono::nanoseconds duration = 0s) {
    kv_models::Event event;
    event.timestamp = at;
    event.duration = duration;
    event.data.emplace("app", "term");
    event.data.emplace("title", std::move(title));
    return event;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 01000;  // missing
    return st.st_mode & 0777;
}

std::unique_ptr<Spool> open_spool(const fs::path& file, std::string server = "127.0.0.1:5600",
                                  std::uint64_t max_bytes = 64u << 20) {
    auto spool = Spool::open(file, std::move(server), max_bytes);
    if (!spool) throw std::runtime_error(spool.error().full_text());
    return std::move(*spool);
}

// Every row of the server, oldest first, read by removing them.
std::vector<kv_client::KeptHeartbeat> drain(Spool& spool) {
    std::vector<kv_client::KeptHeartbeat> rows;
    while (true) {
        auto row = spool.oldest();
        if (!row) throw std::runtime_error(row.error().full_text());
        if (!*row) return rows;
        rows.push_back(**row);
        if (!spool.remove((*row)->id)) throw std::runtime_error("remove failed");
    }
}

using test_support::exec_sql;

TEST(SendFailure, KeysOnTheClientsErrorTexts) {
    using Kind = kv_client::SendFailure::Kind;
    const std::string url = "http://127.0.0.1:5600/api/0/buckets/b/heartbeat?pulsetime=2";
    auto transport = [&](plovik::Error cause) {
        return plovik::Error("error sending request for url (" + url + ")", std::move(cause));
    };
    auto answered = [&](std::string status) { return plovik::Error("server answered " + status + " for url (" + url + ")"); };
    auto with = [&](std::string status, std::string detail) {
        return plovik::Error("server answered " + status + " for url (" + url + ")", plovik::Error(detail));
    };
    struct Case {
        plovik::Error error;
        Kind kind;
        std::optional<int> status;
        std::string cause;
        std::optional<std::chrono::seconds> retry_after = std::nullopt;
        std::optional<std::string> redirect = std::nullopt;
    };
    const std::vector<Case> cases = {
        {transport(plovik::Error("tcp connect error", plovik::Error("Connection refused"))), Kind::Transient,
         std::nullopt, "tcp connect error: Connection refused"},
        {transport(plovik::Error("operation timed out")), Kind::Transient, std::nullopt, "operation timed out"},
        {transport(plovik::Error("connection closed before message completed")), Kind::Transient, std::nullopt,
         "connection closed before message completed"},
        {answered("500 Internal Server Error"), Kind::Transient, 500, "server answered 500 Internal Server Error"},
        {answered("503"), Kind::Transient, 503, "server answered 503"},
        {answered("401 Unauthorized"), Kind::Transient, 401, "server answered 401 Unauthorized"},
        {answered("403 Forbidden"), Kind::Transient, 403, "server answered 403 Forbidden"},
        {answered("404 Not Found"), Kind::Transient, 404, "server answered 404 Not Found"},
        {answered("400 Bad Request"), Kind::Permanent, 400, "server answered 400 Bad Request"},
        {answered("413 Payload Too Large"), Kind::Permanent, 413, "server answered 413 Payload Too Large"},
        {answered("422 Unprocessable Entity"), Kind::Permanent, 422, "server answered 422 Unprocessable Entity"},
        {answered("408 Request Timeout"), Kind::Transient, 408, "server answered 408 Request Timeout"},
        {answered("425 Too Early"), Kind::Transient, 425, "server answered 425 Too Early"},
        {with("429 Too Many Requests", "retry after 30 s"), Kind::Transient, 429,
         "server answered 429 Too Many Requests", 30s},
        {answered("302 Found"), Kind::Transient, 302, "server answered 302 Found"},
        {with("307 Temporary Redirect", "redirected to http://elsewhere/"), Kind::Transient, 307,
         "server answered 307 Temporary Redirect", std::nullopt, "http://elsewhere/"},
        {plovik::Error("the proxy 10.0.0.1:3128 (from HTTP_PROXY) wants credentials (407) for url (" + url + ")"),
         Kind::Transient, 407, "the proxy 10.0.0.1:3128 (from HTTP_PROXY) wants credentials (407)"},
        {answered("garbage"), Kind::Permanent, std::nullopt, "server answered garbage"},
        {plovik::Error("Invalid server URL"), Kind::Permanent, std::nullopt, "Invalid server URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.full_text());
        const auto failure = kv_client::classify(c.error);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.status, c.status);
        EXPECT_EQ(failure.cause, c.cause);
        EXPECT_EQ(failure.retry_after, c.retry_after);
        EXPECT_EQ(failure.redirect, c.redirect);
    }
}

// The waits of the delivery task: 1 s, doubling to 60 s, 1 s again after a
// delivered row; a wait the server asks for counts, up to 10 minutes.
TEST(Backoff, DoublesToTheCapAndStartsAgainAfterASuccess) {
    kv_client::Backoff backoff{kv_client::Schedule{}};
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 8; ++i) waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(backoff.failed()));
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
    backoff.succeeded();
    EXPECT_EQ(backoff.failed(), 1s);
    EXPECT_EQ(backoff.failed(120s), 120s);  // asked for, and longer than the doubling
    EXPECT_EQ(backoff.failed(1s), 4s);      // shorter: the doubling holds
    EXPECT_EQ(backoff.failed(3600s), 600s);
}

TEST(SpoolPath, StateHomeWhenAbsoluteElseTheHomesLocalState) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"/state", "/state/plovik/spool.sqlite"},
        {"", "/home/u/.local/state/plovik/spool.sqlite"},
        {"relative/state", "/home/u/.local/state/plovik/spool.sqlite"},
        {std::nullopt, "/home/u/.local/state/plovik/spool.sqlite"},
    };
    for (const auto& [state, expected] : cases) {
        test_support::ScopedEnv env{{"HOME", "/home/u"}, {"XDG_STATE_HOME", state}};
        EXPECT_EQ(Spool::default_path(), fs::path(expected)) << state.value_or("(unset)");
    }
}

// The server's own rule: equal data starting within the last row's span plus
// the pulsetime extend it, to the later of the two ends.
TEST(Spool, MergesAsTheServerWould) {
    struct Case {
        std::string name;
        std::vector<kv_models::Event> heartbeats;
        std::vector<std::pair<std::string, std::chrono::nanoseconds>> rows;  // title, duration
    };
    const std::vector<Case> cases = {
        {"one per second, one row", {window("a", T0), window("a", T0 + 1s), window("a", T0 + 2s)}, {{"a", 2s}}},
        {"exactly at the pulsetime", {window("a", T0), window("a", T0 + 2s)}, {{"a", 2s}}},
        {"past the pulsetime", {window("a", T0), window("a", T0 + 2s + 1ns)}, {{"a", 0s}, {"a", 0s}}},
        {"other data", {window("a", T0), window("b", T0 + 1s), window("a", T0 + 2s)},
         {{"a", 0s}, {"b", 0s}, {"a", 0s}}},
        {"earlier than the row", {window("a", T0), window("a", T0 - 1ms)}, {{"a", 0s}, {"a", 0s}}},
        {"inside the span keeps the end", {window("a", T0, 10s), window("a", T0 + 3s, 1s)}, {{"a", 10s}}},
        {"longer heartbeat extends", {window("a", T0, 1s), window("a", T0 + 2s, 5s)}, {{"a", 7s}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        auto spool = open_spool(dir.path() / "spool.sqlite");
        for (const auto& heartbeat : c.heartbeats) ASSERT_TRUE(spool->keep("window", "currentwindow", heartbeat, 2.0));
        EXPECT_EQ(spool->rows(), c.rows.size());
        const auto rows = drain(*spool);
        ASSERT_EQ(rows.size(), c.rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].event.data.at("title"), c.rows[i].first);
            EXPECT_EQ(rows[i].event.duration, c.rows[i].second);
            EXPECT_EQ(rows[i].pulsetime, 2.0);
            EXPECT_EQ(rows[i].bucket_type, "currentwindow");
        }
        EXPECT_EQ(spool->rows(), 0u);
        EXPECT_EQ(spool->bytes(), 0u);
    }
}

TEST(Spool, NothingMergesIntoTheRowBeingDelivered) {
    test_support::TempDir dir;
    auto spool = open_spool(dir.path() / "spool.sqlite");
    ASSERT_TRUE(spool->keep("window", "currentwindow", window("a", T0), 2.0));
    auto first = spool->oldest();
    ASSERT_TRUE(first && *first);
    spool->set_in_flight((*first)->id);
    ASSERT_TRUE(spool->keep("window", "currentwindow", window("a", T0 + 1s), 2.0));
    spool->set_in_flight(std::nullopt);
    ASSERT_TRUE(spool->remove((*first)->id));
    const auto rest = drain(*spool);
    ASSERT_EQ(rest.size(), 1u);  // the second heartbeat was not lost into the removed row
    EXPECT_EQ(rest[0].event.timestamp, T0 + 1s);
}

TEST(Spool, RowsSurviveAndKeepTheirOrderAcrossBucketsAndOpenings) {
    test_support::TempDir dir;
    const auto file = dir.path() / "spool.sqlite";
    {
        auto spool = open_spool(file);
        ASSERT_TRUE(spool->keep("window", "currentwindow", window("a", T0), 2.0));
        kv_models::Event afk;
        afk.timestamp = T0 + 1s;
        afk.data.emplace("status", "afk");
        ASSERT_TRUE(spool->keep("afk", "afkstatus", afk, 185.0));
        ASSERT_TRUE(spool->keep("window", "currentwindow", window("b", T0 + 2s), 2.0));
        EXPECT_EQ(spool->rows("window"), 2u);
        EXPECT_EQ(spool->rows("afk"), 1u);
    }
    auto spool = open_spool(file);
    EXPECT_EQ(spool->rows(), 3u);
    EXPECT_EQ(spool->rows("window"), 2u);
    const auto rows = drain(*spool);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].bucket, "window");
    EXPECT_EQ(rows[1].bucket, "afk");
    EXPECT_EQ(rows[1].pulsetime, 185.0);
    EXPECT_EQ(rows[1].event.data.at("status"), "afk");
    EXPECT_EQ(rows[2].event.data.at("title"), "b");
}

TEST(Spool, PrivateWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        test_support::TempDir dir;
        const auto file = dir.path() / "state" / "plovik" / "spool.sqlite";
        const mode_t old = ::umask(mask);
        {
            auto spool = open_spool(file);
            ASSERT_TRUE(spool->keep("window", "currentwindow", window("secret title", T0), 2.0));
            EXPECT_EQ(mode_of(file.parent_path()), 0700u);
            EXPECT_EQ(mode_of(file.parent_path().parent_path()), 0700u);
            for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << suffix;
        }
        ::umask(old);
    }
}

// Nor is another program's database written into: it holds other tables.
TEST(Spool, ANonDatabaseFileIsMovedAsideAndANewOneStarted) {
    const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
        {"not a database", [](const fs::path& file) { test_support::write_file(file, std::string(5000, 'x')); }},
        {"another database",
         [](const fs::path& file) { exec_sql(file, "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('a')"); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        test_support::TempDir dir;
        const auto file = dir.path() / "spool.sqlite";
        make(file);
        const std::string before = test_support::read_file(file);
        test_support::LogCapture log("kv_client::spool");
        auto spool = open_spool(file);
        ASSERT_TRUE(spool->keep("window", "currentwindow", window("a", T0), 2.0));

        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("spool.sqlite.corrupt-")) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test_support::read_file(aside[0]), before);  // kept as it was
        EXPECT_EQ(log.count(spdlog::level::err, file.string()), 1u);
        EXPECT_EQ(log.count(spdlog::level::err, aside[0].string()), 1u);
        EXPECT_EQ(spool->rows(), 1u);
    }
}

// A FIFO in the spool's place is refused by name, never waited on.
TEST(Spool, AFifoInItsPlaceIsRefused) {
    test_support::TempDir dir;
    const auto file = dir.path() / "spool.sqlite";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto spool = Spool::open(file, "127.0.0.1:5600", 64u << 20);
    ASSERT_FALSE(spool);
    EXPECT_EQ(spool.error().full_text(), file.string() + " is a FIFO, not a regular file");
}

// Broken twice within a second: the second move keeps the first one's file.
TEST(Spool, EachSpoolMovedAsideKeepsAFileOfItsOwn) {
    test_support::TempDir dir;
    const auto file = dir.path() / "spool.sqlite";
    std::set<std::string> kept;
    for (const char* bytes : {"first broken spool", "second broken spool"}) {
        test_support::write_file(file, std::string(5000, bytes[0]) + bytes);
        ASSERT_TRUE(open_spool(file));
    }
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with("spool.sqlite.corrupt-"))
            kept.insert(test_support::read_file(entry.path()));
    EXPECT_EQ(kept, (std::set<std::string>{std::string(5000, 'f') + "first broken spool",
                                           std::string(5000, 's') + "second broken spool"}));
}

TEST(Spool, RowsThatAreNotJsonAreRemovedNotSent) {
    test_support::TempDir dir;
    const auto file = dir.path() / "spool.sqlite";
    {
        auto spool = open_spool(file);
        for (const char* title : {"a", "b", "c"})
            ASSERT_TRUE(spool->keep("window", "currentwindow", window(title, T0 + std::chrono::seconds(title[0] * 10)), 2.0));
    }
    exec_sql(file, "UPDATE heartbeat SET data = '{\"app\": broken' WHERE data LIKE '%\"a\"%';"
                   "UPDATE heartbeat SET data = '[1,2]' WHERE data LIKE '%\"b\"%';");
    test_support::LogCapture log("kv_client::spool");
    auto spool = open_spool(file);
    const auto rows = drain(*spool);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event.data.at("title"), "c");
    EXPECT_EQ(log.count(spdlog::level::err, "holds no JSON object, removing it"), 2u);
}

// The bound holds for the files on disk, the log included, and the newest
// rows are the ones that stay.
TEST(Spool, TheBoundIsOnTheFilesAndDropsTheOldestRows) {
    test_support::TempDir dir;
    const auto file = dir.path() / "spool.sqlite";
    constexpr std::uint64_t bound = 1 << 20;
    auto spool = open_spool(file, "127.0.0.1:5600", bound);
    auto on_disk = [&] {
        std::error_code ec;
        const auto wal = fs::file_size(file.string() + "-wal", ec);
        return fs::file_size(file) + (ec ? 0 : wal);
    };
    constexpr int count = 1000;  // 4 MiB of titles
    int first_reached = -1;
    for (int i = 0; i < count; ++i) {
        const std::string title = std::to_string(i) + " " + std::string(4090, 'x');
        auto kept = spool->keep("window", "currentwindow", window(title, T0 + i * 1h), 2.0);
        ASSERT_TRUE(kept) << kept.error().full_text();
        if (kept->bound_reached && first_reached < 0) first_reached = i;
        ASSERT_LE(on_disk(), bound) << "after row " << i;
    }
    EXPECT_GT(first_reached, 20);
    const auto rows = drain(*spool);
    ASSERT_GT(rows.size(), 20u);
    EXPECT_LT(rows.size(), 250u);
    EXPECT_EQ(rows.back().event.data.at("title").get<std::string>().substr(0, 4), "999 ");
    EXPECT_EQ(rows.front().event.data.at("title").get<std::string>(),
              std::to_string(count - rows.size()) + " " + std::string(4090, 'x'));
}

// Two agents for two ports write the same file at the same time.
TEST(Spool, TwoServersShareTheFileWithoutLosingRows) {
    test_support::TempDir dir;
    const auto file = dir.path() / "spool.sqlite";
    constexpr int per_agent = 300;
    std::atomic<int> failures = 0;
    // Neither waits on the other's lock: what meets it is busy, and tried
    // again, as the delivery task does from its timer.
    auto agent = [&](std::string server) {
        std::unique_ptr<Spool> spool;
        for (int attempt = 0; !spool && attempt < 10000; ++attempt) {
            if (auto opened = Spool::open(file, server, 64u << 20)) spool = std::move(*opened);
            else std::this_thread::yield();
        }
        if (!spool) {
            failures += per_agent;
            return;
        }
        for (int i = 0; i < per_agent; ++i) {
            // Titles change every time: no merging, one row each.
            bool kept = false;
            for (int attempt = 0; !kept && attempt < 10000; ++attempt) {
                kept = spool->keep("window", "currentwindow", window(server + " " + std::to_string(i), T0 + i * 1s),
                                   2.0).has_value();
                if (!kept) std::this_thread::yield();
            }
            if (!kept) ++failures;
        }
    };
    std::thread a(agent, "127.0.0.1:5600");
    std::thread b(agent, "127.0.0.1:5601");
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    for (const std::string server : {"127.0.0.1:5600", "127.0.0.1:5601"}) {
        auto spool = open_spool(file, server);
        EXPECT_EQ(spool->rows(), static_cast<std::size_t>(per_agent));
        const auto rows = drain(*spool);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(per_agent));
        for (int i = 0; i < per_agent; ++i) EXPECT_EQ(rows[i].event.data.at("title"), server + " " + std::to_string(i));
    }
}

TEST(Spool, AnUnusableDirectoryIsAnErrorNamingThePath) {
    test_support::TempDir dir;
    test_support::write_file(dir.path() / "plovik", "a file in the directory's place");
    const auto file = dir.path() / "plovik" / "spool.sqlite";
    auto spool = Spool::open(file, "127.0.0.1:5600", 1 << 20);
    ASSERT_FALSE(spool);
    EXPECT_NE(spool.error().full_text().find((dir.path() / "plovik").string()), std::string::npos)
        << spool.error().full_text();
}

}  // namespace
