#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "kv-models/models.h"

namespace SQLite {
class Database;
class Statement;
}

namespace kv_client {

// A heartbeat kept on disk until the server takes it.
struct KeptHeartbeat {
    std::int64_t id = 0;
    std::string bucket;
    std::string bucket_type;  // to create the bucket again when the server lost it
    kv_models::Event event;
    double pulsetime = 0;
};

// The duration of a row starting at start that the next heartbeat (of equal
// data) merges into, as the server merges them: the heartbeat starts within
// the row's span plus the pulsetime; nothing when it does not merge.
std::optional<std::chrono::nanoseconds> merged_duration(kv_models::Timestamp start, std::chrono::nanoseconds duration,
                                                        const kv_models::Event& next, double pulsetime);

// Heartbeats the server could not take, in one SQLite database shared by every
// agent of the user; each agent sees only the rows of its own server
// ("host:port"). Rows are merged as the server merges heartbeats, so an hour
// away from the server is a few rows. Every change is one transaction in WAL
// mode: a crash loses nothing committed.
class Spool {
public:
    // $XDG_STATE_HOME/plovik/spool.sqlite, or ~/.local/state/plovik/spool.sqlite
    // when XDG_STATE_HOME is unset, empty or relative.
    static std::optional<std::filesystem::path> default_path();

    // Opens the database, creating it and its directory (0700; files 0600
    // whatever the umask). A file that is not a database, a corrupt one, one
    // that holds other tables and not the heartbeat table, or one known to be
    // unusable (why, given) is moved aside as <file>.corrupt-<UTC time> and a
    // new one started.
    static plovik::Result<std::unique_ptr<Spool>> open(const std::filesystem::path& file, std::string server,
                                                       std::uint64_t max_bytes,
                                                       std::optional<std::string> unusable = std::nullopt);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    struct Kept {
        bool merged = false;        // into the bucket's last row
        bool bound_reached = false; // the oldest rows went to make room
    };
    // Merges the heartbeat into the bucket's last row when the server would
    // (equal data, starting within that row's span plus the pulsetime),
    // otherwise appends a row; then drops the oldest rows while the pages in
    // use and the log's share pass the bound. Fails at once (busy) when
    // another process holds the write lock.
    plovik::Result<Kept> keep(const std::string& bucket, const std::string& bucket_type,
                              const kv_models::Event& event, double pulsetime);

    // The oldest row of this server. Rows whose data are not a JSON object are
    // logged and removed on the way.
    plovik::Result<std::optional<KeptHeartbeat>> oldest();
    plovik::Status remove(std::int64_t id);

    // While a row is being delivered nothing is merged into it, so that what
    // the server took is exactly what is removed.
    void set_in_flight(std::optional<std::int64_t> id) { in_flight_ = id; }

    std::size_t rows() const { return rows_; }
    std::size_t rows(const std::string& bucket) const;
    std::uint64_t bytes() const { return bytes_; }
    // The database file and its log together, as on disk now.
    std::uint64_t file_bytes() const;
    // The file stopped being a usable spool while open (corrupt, replaced,
    // its table dropped): why; it is to be closed and opened again as
    // unusable, which moves it aside.
    bool broken() const { return !broken_.empty(); }
    const std::string& broken_because() const { return broken_; }
    // The path still names the file open here: not yet moved aside and
    // started anew by another agent that shares it.
    bool at_path() const;
    const std::filesystem::path& path() const { return path_; }

private:
    Spool(std::unique_ptr<SQLite::Database> db, std::filesystem::path path, std::string server,
          std::uint64_t max_bytes);
    plovik::Status load_counts();
    std::uint64_t used_bytes();
    void forget(const std::string& bucket, std::uint64_t size);
    // Prepared once per opening: preparing costs more than running them.
    SQLite::Statement& statement(const std::string& sql);

    std::unique_ptr<SQLite::Database> db_;
    std::map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
    std::filesystem::path path_;
    std::string server_;
    std::uint64_t max_bytes_;
    std::uint64_t bytes_ = 0;
    std::size_t rows_ = 0;
    std::map<std::string, std::size_t> rows_per_bucket_;
    std::optional<std::int64_t> in_flight_;
    std::uint64_t page_size_ = 0;
    std::string broken_;
    std::pair<dev_t, ino_t> file_id_{};
};

}  // namespace kv_client
