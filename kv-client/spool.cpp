#include "kv-client/spool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/dirs.h"
#include "common/log.h"
#include "common/user_file.h"

namespace kv_client {
namespace {

namespace fs = std::filesystem;
using plovik::Error;

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("kv_client::spool");
    return logger;
}

// The loop's thread never waits on another process's lock for more than a
// few milliseconds: a change that meets a longer one fails as busy, and the
// caller holds the heartbeat and tries again from its timer.
constexpr int busy_timeout_ms = 5;
// What one row weighs against the bound besides its texts: its numbers and
// its share of the indexes.
constexpr std::int64_t row_overhead = 48;
// The share of the bound left to the write-ahead log; the database's pages
// get the rest, less room for the transaction that is being written.
constexpr std::uint64_t wal_share = 4;
constexpr std::uint64_t transaction_room = 64 * 1024;
// SQLite's page cache, in KiB (its default is 2 MiB).
constexpr int cache_kib = 64;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS heartbeat(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    server TEXT NOT NULL,
    bucket TEXT NOT NULL,
    bucket_type TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    duration INTEGER NOT NULL,
    pulsetime REAL NOT NULL,
    data TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS heartbeat_by_server ON heartbeat(server, id);
CREATE INDEX IF NOT EXISTS heartbeat_by_bucket ON heartbeat(server, bucket, id);
)";

std::string size_sql() { return fmt::format("length(bucket) + length(bucket_type) + length(data) + {}", row_overhead); }

std::uint64_t row_size(const std::string& bucket, const std::string& type, const std::string& data) {
    return bucket.size() + type.size() + data.size() + row_overhead;
}

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

Error io_error(std::string what, const fs::path& path, int code) {
    return Error(fmt::format("{} {}", what, path.string()), Error(plovik::errno_text(code)));
}

// The file exists as 0600 before SQLite opens it: SQLite gives the WAL and
// shared-memory files the mode of the database file.
// Opened as every file of the user's own directories is: a FIFO in its
// place would hang SQLite's first read.
plovik::Status make_private_file(const fs::path& file) {
    auto opened = plovik::open_user_file(file, O_RDWR | O_CREAT);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return plovik::fail(io_error("Cannot open", file, ENOENT));
    if (::fchmod((*opened)->get(), 0600) != 0) return plovik::fail(io_error("Cannot make private", file, errno));
    return {};
}

// A rename that never replaces a file already there; where the file system
// does not know the flag (NFS), a link and an unlink do the same.
bool move_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

void make_companions_private(const fs::path& file) {
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path companion = file.string() + suffix;
        ::chmod(companion.c_str(), 0600);  // missing until SQLite needs it
    }
}

// Resets a kept statement once it is done with, so that no read stays open.
struct Done {
    SQLite::Statement& statement;
    ~Done() { statement.tryReset(); }
};

bool is_corruption(int code) { return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB; }

// A file that stopped being the spool while open: corrupt, or no longer holding the table.
bool is_broken(const SQLite::Exception& e) {
    return is_corruption(e.getErrorCode()) || std::string_view(e.what()).starts_with("no such table");
}

std::uint64_t size_on_disk(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

Error sqlite_error(std::string what, const fs::path& path, const SQLite::Exception& e) {
    return Error(fmt::format("{} {}", what, path.string()), Error(e.what()));
}

struct Opened {
    std::unique_ptr<SQLite::Database> db;
    std::string unusable;  // why, when the file is not a usable database
};

// Each of SQLite's page caches (the spool's, and one for each temporary
// table, as a RETURNING clause makes for every row it deletes) begins with a
// block of 20 pages, about 87 KiB; a spool whose hot pages are few takes its
// pages one at a time. Only before SQLite starts; later it refuses, harmlessly.
void take_pages_one_at_a_time() {
    static const bool configured = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
    (void)configured;
}

plovik::Result<Opened> try_open(const fs::path& file, std::uint64_t max_bytes) {
    take_pages_one_at_a_time();
    try {
        auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                     busy_timeout_ms);
        {
            // Another program's database is left as it is, not written into.
            SQLite::Statement tables(*db, "SELECT count(*), count(*) FILTER (WHERE name = 'heartbeat') "
                                          "FROM sqlite_schema WHERE type = 'table'");
            if (tables.executeStep() && tables.getColumn(0).getInt64() > 0 && tables.getColumn(1).getInt64() == 0)
                return Opened{nullptr, "it holds other tables, not the heartbeat table"};
        }
        // Only takes effect on a new file: freed pages then leave the file.
        db->exec("PRAGMA auto_vacuum=INCREMENTAL");
        // Another agent or process holding the lock: busy, and tried again later.
        db->exec("PRAGMA journal_mode=WAL");
        db->exec(kSchema);
        // In WAL mode NORMAL loses nothing committed when the process dies;
        // only a power cut can take the last transactions.
        db->exec("PRAGMA synchronous=NORMAL");
        // The rows are read once, oldest first, and written at the end: a
        // few pages are ever hot, and a large backlog must not fill memory.
        db->exec(fmt::format("PRAGMA cache_size=-{}", cache_kib));
        // The log is part of the bound: checkpointed and cut back well before it.
        const std::uint64_t wal_bytes = max_bytes / wal_share;
        db->exec(fmt::format("PRAGMA journal_size_limit={}", wal_bytes / 2));
        db->exec(fmt::format("PRAGMA wal_autocheckpoint={}", std::max<std::uint64_t>(wal_bytes / 2 / 4096, 1)));
        SQLite::Statement check(*db, "PRAGMA quick_check(1)");
        if (check.executeStep() && check.getColumn(0).getString() != "ok")
            return Opened{nullptr, sqlite3_errstr(SQLITE_CORRUPT)};
        make_companions_private(file);
        return Opened{std::move(db), {}};
    } catch (const SQLite::Exception& e) {
        if (is_corruption(e.getErrorCode())) return Opened{nullptr, sqlite3_errstr(e.getErrorCode())};
        return plovik::fail(sqlite_error("Cannot open the spool", file, e));
    }
}

}  // namespace

std::optional<fs::path> Spool::default_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && *state != '\0' && fs::path(state).is_absolute())
        return fs::path(state) / "plovik" / "spool.sqlite";
    const auto home = plovik::home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "state" / "plovik" / "spool.sqlite";
}

plovik::Result<std::unique_ptr<Spool>> Spool::open(const fs::path& file, std::string server, std::uint64_t max_bytes,
                                                   std::optional<std::string> unusable) {
    if (auto dir = plovik::make_private_dirs(file.parent_path()); !dir) return std::unexpected(dir.error());
    if (auto made = make_private_file(file); !made) return std::unexpected(made.error());
    auto opened = unusable ? plovik::Result<Opened>(Opened{nullptr, std::move(*unusable)}) : try_open(file, max_bytes);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->db) {
        // Keep what was there for whoever wants to look at it, and start anew;
        // a spool moved aside earlier in the same second is never replaced.
        const std::string stamp = file.string() + ".corrupt-" + utc_stamp();
        fs::path aside = stamp;
        bool moved = true;
        for (int n = 2; !move_without_replacing(file, aside); ++n) {
            if (errno == ENOENT) {  // gone already: another agent moved it, with its companions
                moved = false;
                break;
            }
            if (errno != EEXIST || n > 1000)
                return plovik::fail(io_error(fmt::format("Cannot move the corrupt spool aside to {}", aside.string()),
                                             file, errno));
            aside = fmt::format("{}-{}", stamp, n);
        }
        if (moved) {
            for (const char* suffix : {"-wal", "-shm"}) {
                const std::string from = file.string() + suffix;
                ::rename(from.c_str(), (aside.string() + suffix).c_str());
            }
            log().error("The spool {} is not a usable database ({}); moved it aside to {} and started a new one",
                        file.string(), opened->unusable, aside.string());
        }
        if (auto made = make_private_file(file); !made) return std::unexpected(made.error());
        opened = try_open(file, max_bytes);
        if (!opened) return std::unexpected(opened.error());
        if (!opened->db) return plovik::fail(Error(fmt::format("The new spool {} is not usable", file.string())));
    }
    std::unique_ptr<Spool> spool(new Spool(std::move(opened->db), file, std::move(server), max_bytes));
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) spool->file_id_ = {st.st_dev, st.st_ino};
    if (auto loaded = spool->load_counts(); !loaded) return std::unexpected(loaded.error());
    return spool;
}

Spool::Spool(std::unique_ptr<SQLite::Database> db, fs::path path, std::string server, std::uint64_t max_bytes)
    : db_(std::move(db)), path_(std::move(path)), server_(std::move(server)), max_bytes_(max_bytes) {}

Spool::~Spool() {
    statements_.clear();  // before the database they belong to
}

SQLite::Statement& Spool::statement(const std::string& sql) {
    auto& slot = statements_[sql];
    if (!slot) slot = std::make_unique<SQLite::Statement>(*db_, sql);
    slot->reset();
    slot->clearBindings();
    return *slot;
}

plovik::Status Spool::load_counts() {
    try {
        SQLite::Statement query(*db_, fmt::format("SELECT bucket, count(*), total({}) FROM heartbeat WHERE server = ? "
                                                  "GROUP BY bucket",
                                                  size_sql()));
        query.bind(1, server_);
        rows_ = 0;
        bytes_ = 0;
        rows_per_bucket_.clear();
        while (query.executeStep()) {
            const auto count = static_cast<std::size_t>(query.getColumn(1).getInt64());
            rows_per_bucket_[query.getColumn(0).getString()] = count;
            rows_ += count;
            bytes_ += static_cast<std::uint64_t>(query.getColumn(2).getDouble());
        }
        return {};
    } catch (const SQLite::Exception& e) {
        return plovik::fail(sqlite_error("Cannot read the spool", path_, e));
    }
}

bool Spool::at_path() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && std::pair(st.st_dev, st.st_ino) == file_id_;
}

std::size_t Spool::rows(const std::string& bucket) const {
    const auto it = rows_per_bucket_.find(bucket);
    return it == rows_per_bucket_.end() ? 0 : it->second;
}

void Spool::forget(const std::string& bucket, std::uint64_t size) {
    if (rows_ > 0) --rows_;
    bytes_ = bytes_ > size ? bytes_ - size : 0;
    auto it = rows_per_bucket_.find(bucket);
    if (it != rows_per_bucket_.end() && --it->second == 0) rows_per_bucket_.erase(it);
}

std::optional<std::chrono::nanoseconds> merged_duration(kv_models::Timestamp start, std::chrono::nanoseconds duration,
                                                        const kv_models::Event& next, double pulsetime) {
    const auto end = start + duration;
    const auto pulse = std::chrono::nanoseconds(static_cast<std::int64_t>(pulsetime * 1e9));
    if (next.timestamp < start || next.timestamp > end + pulse) return std::nullopt;
    return std::max(end, next.timestamp + next.duration) - start;
}

std::uint64_t Spool::used_bytes() {
    SQLite::Statement& pages = statement("PRAGMA page_count");
    Done pages_done{pages};
    SQLite::Statement& free = statement("PRAGMA freelist_count");
    Done free_done{free};
    if (!pages.executeStep() || !free.executeStep()) return 0;
    if (page_size_ == 0) page_size_ = static_cast<std::uint64_t>(db_->execAndGet("PRAGMA page_size").getInt64());
    const auto used = pages.getColumn(0).getInt64() - free.getColumn(0).getInt64();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(used, 0)) * page_size_;
}

std::uint64_t Spool::file_bytes() const {
    return size_on_disk(path_) + size_on_disk(path_.string() + "-wal");
}

plovik::Result<Spool::Kept> Spool::keep(const std::string& bucket, const std::string& bucket_type,
                                        const kv_models::Event& event, double pulsetime) {
    const std::string data =
        nlohmann::json(event.data).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::int64_t timestamp = event.timestamp.time_since_epoch().count();
    const std::int64_t duration = event.duration.count();
    Kept kept;
    try {
        // IMMEDIATE: the write lock is taken at once, so two agents never
        // both read and then both fail to upgrade.
        SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement& last = statement(
            "SELECT id, timestamp, duration, data FROM heartbeat WHERE server = ? AND bucket = ? ORDER BY id DESC "
            "LIMIT 1");
        Done last_done{last};
        last.bind(1, server_);
        last.bind(2, bucket);
        if (last.executeStep()) {
            const std::int64_t id = last.getColumn(0).getInt64();
            const auto merged =
                id == in_flight_ || last.getColumn(3).getString() != data
                    ? std::nullopt
                    : merged_duration(kv_models::Timestamp(std::chrono::nanoseconds(last.getColumn(1).getInt64())),
                                      std::chrono::nanoseconds(last.getColumn(2).getInt64()), event, pulsetime);
            if (merged) {
                SQLite::Statement& update = statement("UPDATE heartbeat SET duration = ? WHERE id = ?");
                Done update_done{update};
                update.bind(1, static_cast<std::int64_t>(merged->count()));
                update.bind(2, id);
                update.exec();
                kept.merged = true;
            }
        }
        last.reset();
        std::vector<std::pair<std::string, std::uint64_t>> dropped;
        if (!kept.merged) {
            SQLite::Statement& insert = statement(
                "INSERT INTO heartbeat(server, bucket, bucket_type, timestamp, duration, pulsetime, data) "
                "VALUES(?, ?, ?, ?, ?, ?, ?)");
            Done insert_done{insert};
            insert.bind(1, server_);
            insert.bind(2, bucket);
            insert.bind(3, bucket_type);
            insert.bind(4, timestamp);
            insert.bind(5, duration);
            insert.bind(6, pulsetime);
            insert.bind(7, data);
            insert.exec();
            const std::int64_t added = db_->getLastInsertRowid();
            // The bound is on the files: the pages in use here, and the share
            // left to the log. The new row itself always stays.
            const std::uint64_t budget = max_bytes_ - max_bytes_ / wal_share;
            const std::uint64_t pages_budget = budget > transaction_room ? budget - transaction_room : budget / 2;
            if (used_bytes() > pages_budget) {
                SQLite::Statement oldest(*db_, fmt::format("SELECT id, bucket, {} FROM heartbeat WHERE server = ? "
                                                           "AND id != ? ORDER BY id",
                                                           size_sql()));
                oldest.bind(1, server_);
                oldest.bind(2, added);
                SQLite::Statement drop(*db_, "DELETE FROM heartbeat WHERE id = ?");
                while (used_bytes() > pages_budget && oldest.executeStep()) {
                    drop.bind(1, oldest.getColumn(0).getInt64());
                    drop.exec();
                    drop.reset();
                    dropped.emplace_back(oldest.getColumn(1).getString(),
                                         static_cast<std::uint64_t>(oldest.getColumn(2).getInt64()));
                }
                oldest.reset();
                db_->exec("PRAGMA incremental_vacuum");
            }
        }
        transaction.commit();
        if (!kept.merged) {
            ++rows_;
            ++rows_per_bucket_[bucket];
            bytes_ += row_size(bucket, bucket_type, data);
        }
        for (const auto& [name, size] : dropped) forget(name, size);
        kept.bound_reached = !dropped.empty();
        return kept;
    } catch (const SQLite::Exception& e) {
        if (broken_.empty() && is_broken(e)) broken_ = e.what();
        return plovik::fail(sqlite_error("Cannot keep a heartbeat in", path_, e));
    }
}

plovik::Result<std::optional<KeptHeartbeat>> Spool::oldest() {
    try {
        while (true) {
            SQLite::Statement& query = statement(
                "SELECT id, bucket, bucket_type, timestamp, duration, pulsetime, data FROM heartbeat WHERE server = ? "
                "ORDER BY id LIMIT 1");
            Done query_done{query};
            query.bind(1, server_);
            if (!query.executeStep()) return std::optional<KeptHeartbeat>();
            KeptHeartbeat row;
            row.id = query.getColumn(0).getInt64();
            row.bucket = query.getColumn(1).getString();
            row.bucket_type = query.getColumn(2).getString();
            row.event.timestamp = kv_models::Timestamp(std::chrono::nanoseconds(query.getColumn(3).getInt64()));
            row.event.duration = std::chrono::nanoseconds(query.getColumn(4).getInt64());
            row.pulsetime = query.getColumn(5).getDouble();
            const std::string text = query.getColumn(6).getString();
            query.reset();
            auto data = nlohmann::json::parse(text, nullptr, false);
            if (!data.is_discarded() && data.is_object()) {
                for (auto& [key, value] : data.items()) row.event.data.emplace(key, value);
                return std::optional<KeptHeartbeat>(std::move(row));
            }
            log().error("Kept heartbeat {} of bucket {} in {} holds no JSON object, removing it: {}", row.id,
                        row.bucket, path_.string(), text);
            if (auto removed = remove(row.id); !removed) return std::unexpected(removed.error());
        }
    } catch (const SQLite::Exception& e) {
        if (broken_.empty() && is_broken(e)) broken_ = e.what();
        return plovik::fail(sqlite_error("Cannot read the spool", path_, e));
    }
}

plovik::Status Spool::remove(std::int64_t id) {
    try {
        static const std::string sql =
            fmt::format("DELETE FROM heartbeat WHERE id = ? AND server = ? RETURNING bucket, {}", size_sql());
        SQLite::Statement& query = statement(sql);
        Done query_done{query};
        query.bind(1, id);
        query.bind(2, server_);
        if (query.executeStep()) {
            const std::string bucket = query.getColumn(0).getString();
            const auto size = static_cast<std::uint64_t>(query.getColumn(1).getInt64());
            while (query.executeStep()) {
            }
            forget(bucket, size);
        }
        return {};
    } catch (const SQLite::Exception& e) {
        if (broken_.empty() && is_broken(e)) broken_ = e.what();
        return plovik::fail(sqlite_error("Cannot remove a kept heartbeat from", path_, e));
    }
}

}  // namespace kv_client
