#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes {

// One event as the server keeps it.
struct StoredEvent {
    std::int64_t timestamp_ns = 0;  // since the epoch, UTC
    std::int64_t duration_ns = 0;
    nlohmann::json data;

    bool operator==(const StoredEvent&) const = default;
};

// An activity server for the spool's tests, on 127.0.0.1 and a thread of its
// own: it keeps buckets and merges each heartbeat into the bucket's last event
// when their data are equal and the heartbeat starts within that event's span
// plus the pulsetime (the duration becomes max(ends) - start); otherwise the
// heartbeat is a new event. A heartbeat for a missing bucket is answered 404.
class MergingServer {
public:
    // listen = false: connections are refused until start().
    explicit MergingServer(bool listen = true, std::uint16_t port = 0);
    ~MergingServer();
    MergingServer(const MergingServer&) = delete;
    MergingServer& operator=(const MergingServer&) = delete;

    std::uint16_t port() const { return port_; }
    void start();
    // Stops listening and closes every connection; start() listens again.
    void stop();

    // Answers the next `count` heartbeats (every one, when negative) with this
    // status instead, with the extra head lines ("retry-after: 1\r\n"); 0 is
    // normal service.
    void set_heartbeat_status(int status, int count = -1, std::string extra_head = {});
    // The answers to the next heartbeats, in order: a status, or 0 for normal service.
    void script_heartbeats(std::vector<int> statuses);
    // Answers bucket creations with this status instead (0: normal service).
    void set_creation_status(int status);
    // Loses the bucket (as delete_bucket) when the n-th heartbeat from now for it arrives.
    void lose_bucket_at(const std::string& prefix, std::size_t n);
    void delete_bucket(const std::string& id);

    std::vector<std::string> buckets() const;
    // The events of the bucket whose id starts with the prefix, oldest first.
    std::vector<StoredEvent> events(const std::string& bucket_prefix) const;
    std::size_t heartbeats() const;  // heartbeat requests taken
    std::size_t heartbeat_requests() const;  // every heartbeat request, refused ones included
    std::size_t bucket_creations() const;

private:
    void serve();
    std::string handle(const std::string& method, const std::string& target, const std::string& body);

    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<StoredEvent>> buckets_;
    int heartbeat_status_ = 0;
    int heartbeat_status_count_ = -1;
    std::string heartbeat_extra_head_;
    std::vector<int> script_;  // reversed: the next answer at the back
    int creation_status_ = 0;
    std::string lose_prefix_;
    std::size_t lose_at_ = 0;
    std::size_t requests_ = 0;
    std::size_t heartbeats_ = 0;
    std::size_t creations_ = 0;
};

// RFC 3339 in UTC ("2024-05-01T10:00:00.123Z") as nanoseconds since the epoch.
std::optional<std::int64_t> parse_utc(const std::string& text);

}  // namespace fakes
