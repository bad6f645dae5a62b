#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// A blocking TCP listener for the test peers: one thread accepts, each
// connection is served on a thread of its own and closed once served.
class ThreadedListener {
public:
    // The connection's socket and its number (1, 2, ...) since start().
    using Serve = std::function<void(int client, int id)>;

    ThreadedListener() = default;
    ~ThreadedListener() { stop(); }
    ThreadedListener(const ThreadedListener&) = delete;
    ThreadedListener& operator=(const ThreadedListener&) = delete;

    // Listens on the IPv4 address and port (0: a free one); throws when it cannot.
    void start(const std::string& address, std::uint16_t port, Serve serve);
    // Closes the listener and every connection, and waits for their threads.
    void stop();
    std::uint16_t port() const { return port_; }

private:
    void accept_loop();

    Serve serve_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
};

}  // namespace fakes
