#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

// One request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string target;                                         // as on the request line
    std::vector<std::pair<std::string, std::string>> headers;   // names lower-cased, in order
    std::string body;                                           // exact bytes
    int connection_id = 0;                                      // same id = same TCP connection
    std::string head;                                           // the head's exact bytes, blank line included

    // Value of the first header with this (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
};

// How the server treats the requests that arrive from now on.
enum class ReplyMode {
    Answer,          // a full response with the chosen status, after the chosen delay
    NeverAnswer,     // read and record, never reply, keep the connection open
    CloseMidAnswer,  // after the delay, send the first bytes of a response head and close
    CloseMidBody,    // after the delay, send a whole head with the status but only part of its body, and close
    Interim,           // "100 Continue" first, then the answer as Answer does
    InterimThenClose,  // "100 Continue", then close
    HeadThenStall,     // a whole head announcing a body that never comes; the connection stays open
    Raw,               // the bytes of set_raw_answer, then close if it says so
    CloseOnce,         // close the connection without a byte, once; then Answer
};

// A recording HTTP/1.1 server on 127.0.0.1 for the tests, serving on a thread
// of its own. Connections are persistent; bodies are read by Content-Length.
// The setters and accessors may be called from any thread; start and stop from
// the thread that owns the server.
class RecordingServer {
public:
    struct Options {
        std::uint16_t port = 0;  // 0: a free port
        bool listen = true;      // false: connections are refused until start()
        std::string address = "127.0.0.1";  // an IPv4 address to listen on
        bool keep_requests = true;  // false: requests are answered and forgotten, so the server never grows
    };

    explicit RecordingServer(Options options);
    RecordingServer() : RecordingServer(Options{}) {}
    ~RecordingServer();  // stops
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://<address>:<port>"
    std::string url() const;

    // Listens now (no-op when already serving); throws when the port cannot be bound.
    void start();
    // Returns at once; the server thread begins to listen after the delay.
    void start_after(std::chrono::milliseconds delay);
    // Stops listening and closes every connection: later connects are refused.
    // start() listens again on the same port.
    void stop();

    // Status of the responses from now on (default 200).
    void set_status(int status);
    // Delay before each response from now on (default none).
    void set_delay(std::chrono::milliseconds delay);
    void set_mode(ReplyMode mode);
    // What ReplyMode::Raw sends, byte for byte.
    void set_raw_answer(std::string bytes, bool close_after);
    // Closes every connection that has no answer pending, as a server does
    // with idle kept-alive connections; returns once they are closed.
    void close_idle_connections();
    // Writes these bytes on every connection that has no answer pending, as
    // a broken server or a middlebox may; returns once they are written.
    void send_on_idle_connections(std::string bytes);

    // A copy of every request so far, in arrival order (none without keep_requests).
    std::vector<RecordedRequest> requests() const;
    // The bodies of the heartbeats so far to the buckets whose names start so.
    std::vector<std::string> heartbeat_bodies(std::string_view bucket_prefix) const;
    // Waits until at least n requests have arrived; false when the timeout passes first.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Connections accepted so far, and those still open.
    int connections_accepted() const;
    int open_connections() const;

private:
    struct Settings {
        int status = 200;
        std::chrono::milliseconds delay{0};
        ReplyMode mode = ReplyMode::Answer;
        std::string raw;
        bool close_after_raw = false;
    };

    void launch(std::chrono::milliseconds delay);
    void serve(std::chrono::milliseconds delay);
    int bind_listener();
    void record(RecordedRequest request);

    std::uint16_t port_ = 0;
    std::string address_;
    int wake_fd_ = -1;  // eventfd: tells the thread to stop
    int poke_fd_ = -1;  // eventfd: tells the thread to look at close_idle_requests_
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Settings settings_;
    std::vector<RecordedRequest> requests_;
    bool keep_requests_ = true;
    int accepted_ = 0;
    int open_ = 0;
    int listen_fd_ = -1;
    bool listening_ = false;
    std::string listen_error_;
    int close_idle_requests_ = 0;  // asked for, not yet done
    std::optional<std::string> unasked_;  // to send on idle connections, not yet sent
};

}  // namespace fakes
