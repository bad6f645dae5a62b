#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "kv-client/kv_client.h"
#include "kv-client/spool.h"
#include "kv-models/models.h"

namespace kv_client {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a failed request of KvClient means for the heartbeat it carried.
struct SendFailure {
    enum class Kind {
        Transient,  // may pass: keep the heartbeat and try again later
        Permanent,  // the server says the heartbeat itself is wrong
    };
    Kind kind = Kind::Permanent;
    std::optional<int> status;  // the HTTP status, when the server answered
    std::string cause;          // for the user: "tcp connect error: Connection refused", "server answered 503 ..."
    std::optional<std::chrono::seconds> retry_after;  // what the server asked for
    std::optional<std::string> redirect;              // where a 3xx pointed
    bool transient() const { return kind == Kind::Transient; }
};

// Classifies an error of KvClient's requests by its fixed texts. Any
// transport failure may pass, and so may every answer but the 4xx that say
// the heartbeat is wrong (400, 413, 422 and the like): 3xx, 401, 403, 404,
// 407, 408, 425, 429 and 5xx are tried again. An error in no known form is final.
SendFailure classify(const plovik::Error& error);

// The waits of the delivery task.
struct Schedule {
    std::chrono::nanoseconds first = 1s;     // after the first failure, and again after each delivered row
    std::chrono::nanoseconds longest = 60s;  // the doubling stops here
    std::chrono::seconds longest_retry_after = 600s;
    std::chrono::nanoseconds request_limit = 10s;  // a delivery request unanswered this long has failed
};

// 1 s, 2 s, 4 s ... up to the longest wait; a wait the server asks for is
// honoured up to its own cap.
class Backoff {
public:
    explicit Backoff(Schedule schedule) : schedule_(schedule), next_(schedule.first) {}
    std::chrono::nanoseconds failed(std::optional<std::chrono::seconds> retry_after = std::nullopt);
    void succeeded() { next_ = schedule_.first; }

private:
    Schedule schedule_;
    std::chrono::nanoseconds next_;
};

// Takes heartbeats to the server in order per bucket: live while the server
// takes them, otherwise kept in the spool (or, while the spool cannot be
// written, in memory) and delivered by a task of its own that retries on a
// timer. The buckets are made by that task, so nothing waits for the server.
// Used on the one event-loop thread.
class Delivery : public std::enable_shared_from_this<Delivery> {
public:
    struct Options {
        std::string server;  // "host:port", as the rows are keyed
        std::optional<std::filesystem::path> path;
        std::uint64_t max_bytes = 64u << 20;
        Schedule schedule;
    };
    struct Bucket {
        std::string name;
        std::string type;
    };

    // Starts the task, which creates the buckets first.
    static std::shared_ptr<Delivery> start(asio::any_io_executor executor, std::shared_ptr<KvClient> client,
                                           Options options, std::vector<Bucket> buckets);
    ~Delivery();

    // Live, or kept behind what the bucket already has waiting. Fails only
    // when the server refuses the heartbeat for good, or it could be neither
    // sent nor kept. Copied only when kept; the caller keeps the bucket name
    // and the event alive until it is done.
    asio::awaitable<plovik::Status> send(const std::string& bucket, const kv_models::Event& event, double pulsetime);

    // Heartbeats waiting: kept on disk and held in memory.
    std::size_t waiting() const;
    bool delivering() const { return delivering_; }
    // Whether the server did not take the last attempt.
    bool failing() const { return failing_; }

    struct Held {
        std::string bucket;
        kv_models::Event event;
        double pulsetime = 0;
        std::uint64_t size = 0;
    };

private:
    Delivery(asio::any_io_executor executor, std::shared_ptr<KvClient> client, Options options);

    bool waits_behind(const std::string& bucket) const;
    void hold(std::string bucket, kv_models::Event event, double pulsetime);
    void hold_in_memory(Held held, bool at_front = false);
    Held take_front();
    bool store(const std::string& bucket, const kv_models::Event& event, double pulsetime);
    void store_held();
    // unusable: why the file there is no spool any more, to move it aside.
    bool open_spool(std::optional<std::string> unusable = std::nullopt);
    void spool_failed(const plovik::Error& error);
    bool remove_delivered();
    void server_failed(const SendFailure& failure);
    void wake();
    asio::awaitable<void> run(std::shared_ptr<Delivery> self);
    asio::awaitable<plovik::Status> within_limit(asio::awaitable<plovik::Status> request);

    asio::any_io_executor executor_;
    std::shared_ptr<KvClient> client_;
    Options options_;
    Backoff backoff_;
    std::unique_ptr<Spool> spool_;  // open only while something is kept
    bool spool_unread_ = false;     // a spool file from before that could not be read yet
    std::deque<Held> memory_;       // what the spool could not take, oldest first
    std::map<std::string, std::size_t> held_per_bucket_;  // in memory, the one in flight included
    std::uint64_t memory_bytes_ = 0;
    std::vector<std::int64_t> delivered_;  // taken by the server, not yet removed
    std::set<std::string> to_create_;
    std::set<std::string> lost_;  // buckets the server lost while running
    std::map<std::string, std::string> bucket_types_;
    bool failing_ = false;  // the server did not take the last attempt
    bool delivering_ = false;
    // One line per run of each trouble.
    bool announced_ = false;
    bool bound_announced_ = false;
    bool memory_announced_ = false;
    bool spool_trouble_said_ = false;
    bool removal_trouble_said_ = false;
    bool redirect_said_ = false;
};

}  // namespace kv_client
