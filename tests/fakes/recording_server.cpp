#include "tests/fakes/recording_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <stdexcept>

namespace fakes {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::string response(int status) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
    if (status == 204 || status == 304) return head + "\r\n";  // these carry no body
    return head + "content-type: application/json\r\ncontent-length: 2\r\n\r\n{}";
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the peer went away; its loss shows on the next read
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct Reply {
    Clock::time_point due;
    int status;
    ReplyMode mode;
    std::string raw;
    bool close_after_raw = false;
};

struct Connection {
    int fd;
    int id;
    std::string input;
    std::deque<Reply> replies;
    bool close_after_replies = false;
};

// Takes one complete request off the front of the buffer. nullopt: incomplete;
// a request with an empty method: malformed.
std::optional<RecordedRequest> take_request(std::string& input) {
    const auto head_end = input.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    RecordedRequest request;
    std::string_view head(input.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return RecordedRequest{};
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view header = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        const auto colon = header.find(':');
        if (colon == std::string_view::npos) return RecordedRequest{};
        std::string name = lower(trim(header.substr(0, colon)));
        std::string value(trim(header.substr(colon + 1)));
        if (name == "content-length") length = std::stoul(value);
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    const std::size_t body_start = head_end + 4;
    if (input.size() - body_start < length) return std::nullopt;
    request.head = input.substr(0, body_start);
    request.body = input.substr(body_start, length);
    input.erase(0, body_start + length);
    return request;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return std::nullopt;
}

RecordingServer::RecordingServer(Options options)
    : port_(options.port), address_(options.address), keep_requests_(options.keep_requests) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    poke_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0 || poke_fd_ < 0) throw std::runtime_error("eventfd failed");
    if (port_ == 0) {
        // Bind port 0 to learn a free port; when not listening, give it back.
        const int fd = bind_listener();
        if (options.listen) {
            std::lock_guard lock(mutex_);
            listen_fd_ = fd;
            listening_ = true;
            launch(std::chrono::milliseconds(0));
            return;
        }
        ::close(fd);
    } else if (options.listen) {
        start();
    }
}

RecordingServer::~RecordingServer() {
    stop();
    ::close(wake_fd_);
    ::close(poke_fd_);
}

std::string RecordingServer::url() const { return "http://" + address_ + ":" + std::to_string(port_); }

int RecordingServer::bind_listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("recording server: not an IPv4 address: " + address_);
    }
    addr.sin_port = htons(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        const std::string text = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("recording server cannot listen on port " + std::to_string(port_) + ": " + text);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return fd;
}

void RecordingServer::start() {
    if (thread_.joinable()) return;
    const int fd = bind_listener();
    std::lock_guard lock(mutex_);
    listen_fd_ = fd;
    listening_ = true;
    launch(std::chrono::milliseconds(0));
}

void RecordingServer::start_after(std::chrono::milliseconds delay) {
    if (thread_.joinable()) return;
    launch(delay);
}

void RecordingServer::launch(std::chrono::milliseconds delay) {
    thread_ = std::thread([this, delay] { serve(delay); });
}

void RecordingServer::stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    std::uint64_t drained = 0;
    [[maybe_unused]] auto read = ::read(wake_fd_, &drained, sizeof drained);
}

void RecordingServer::set_status(int status) {
    std::lock_guard lock(mutex_);
    settings_.status = status;
}

void RecordingServer::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    settings_.delay = delay;
}

void RecordingServer::set_mode(ReplyMode mode) {
    std::lock_guard lock(mutex_);
    settings_.mode = mode;
}

void RecordingServer::set_raw_answer(std::string bytes, bool close_after) {
    std::lock_guard lock(mutex_);
    settings_.raw = std::move(bytes);
    settings_.close_after_raw = close_after;
}

void RecordingServer::close_idle_connections() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return;
    ++close_idle_requests_;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(poke_fd_, &one, sizeof one);
    changed_.wait(lock, [&] { return close_idle_requests_ == 0; });
}

void RecordingServer::send_on_idle_connections(std::string bytes) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return;
    unasked_ = std::move(bytes);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(poke_fd_, &one, sizeof one);
    changed_.wait(lock, [&] { return !unasked_; });
}

std::vector<RecordedRequest> RecordingServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> RecordingServer::heartbeat_bodies(std::string_view bucket_prefix) const {
    const std::string start = "/api/0/buckets/" + std::string(bucket_prefix);
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& request : requests_) {
        if (request.target.starts_with(start) && request.target.find("/heartbeat?") != std::string::npos) {
            out.push_back(request.body);
        }
    }
    return out;
}

bool RecordingServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

int RecordingServer::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

int RecordingServer::open_connections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void RecordingServer::record(RecordedRequest request) {
    {
        std::lock_guard lock(mutex_);
        if (keep_requests_) requests_.push_back(std::move(request));
    }
    changed_.notify_all();
}

void RecordingServer::serve(std::chrono::milliseconds delay) {
    if (delay.count() > 0) {
        pollfd wake{wake_fd_, POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(delay.count())) > 0) return;  // stopped before it began
    }
    int listen_fd;
    {
        std::unique_lock lock(mutex_);
        if (!listening_) {
            lock.unlock();
            try {
                listen_fd = bind_listener();
            } catch (const std::exception& e) {
                std::cerr << e.what() << '\n';
                return;
            }
            lock.lock();
            listen_fd_ = listen_fd;
            listening_ = true;
        }
        listen_fd = listen_fd_;
    }

    std::list<Connection> connections;
    auto close_connection = [&](std::list<Connection>::iterator it) {
        ::close(it->fd);
        std::lock_guard lock(mutex_);
        --open_;
        return connections.erase(it);
    };

    while (true) {
        std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd, POLLIN, 0}, {poke_fd_, POLLIN, 0}};
        auto next_due = Clock::time_point::max();
        for (const Connection& c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
            if (!c.replies.empty()) next_due = std::min(next_due, c.replies.front().due);
        }
        int timeout = -1;
        if (next_due != Clock::time_point::max()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_due - Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        if (fds[2].revents != 0) {
            std::uint64_t drained = 0;
            [[maybe_unused]] auto read = ::read(poke_fd_, &drained, sizeof drained);
            bool requested;
            std::optional<std::string> unasked;
            {
                std::lock_guard lock(mutex_);
                requested = close_idle_requests_ > 0;
                unasked = unasked_;
            }
            if (unasked) {
                for (const Connection& c : connections)
                    if (c.replies.empty() && c.input.empty()) send_all(c.fd, *unasked);
                {
                    std::lock_guard lock(mutex_);
                    unasked_.reset();
                }
                changed_.notify_all();
            }
            if (requested) {
                for (auto it = connections.begin(); it != connections.end();)
                    it = it->replies.empty() && it->input.empty() ? close_connection(it) : std::next(it);
                {
                    std::lock_guard lock(mutex_);
                    close_idle_requests_ = 0;
                }
                changed_.notify_all();
            }
        }

        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
                connections.push_back(Connection{fd, ++accepted_, {}, {}, false});
                ++open_;
            }
        }

        std::size_t index = 3;
        for (auto it = connections.begin(); it != connections.end();) {
            // Connections accepted in this round have no poll entry yet.
            const short revents = index < fds.size() && fds[index].fd == it->fd ? fds[index].revents : 0;
            ++index;
            bool keep = true;
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[16384];
                const ssize_t n = ::recv(it->fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    keep = false;
                } else {
                    it->input.append(buffer, static_cast<std::size_t>(n));
                    while (auto request = take_request(it->input)) {
                        if (request->method.empty()) {
                            keep = false;
                            break;
                        }
                        request->connection_id = it->id;
                        if (lower(request->header("connection").value_or("")) == "close")
                            it->close_after_replies = true;
                        Settings now;
                        {
                            std::lock_guard lock(mutex_);
                            now = settings_;
                            if (settings_.mode == ReplyMode::CloseOnce) settings_.mode = ReplyMode::Answer;
                        }
                        if (now.mode != ReplyMode::NeverAnswer)
                            it->replies.push_back(Reply{Clock::now() + now.delay, now.status, now.mode,
                                                        now.mode == ReplyMode::Raw ? now.raw : std::string(),
                                                        now.close_after_raw});
                        record(std::move(*request));
                    }
                }
            }
            while (keep && !it->replies.empty() && it->replies.front().due <= Clock::now()) {
                const Reply reply = it->replies.front();
                it->replies.pop_front();
                if (reply.mode == ReplyMode::CloseOnce) {
                    keep = false;
                } else if (reply.mode == ReplyMode::CloseMidAnswer) {
                    send_all(it->fd, "HTTP/1.1 20");
                    keep = false;
                } else if (reply.mode == ReplyMode::CloseMidBody) {
                    send_all(it->fd, "HTTP/1.1 " + std::to_string(reply.status) + " " +
                                         std::string(reason(reply.status)) + "\r\ncontent-length: 100\r\n\r\n{");
                    keep = false;
                } else if (reply.mode == ReplyMode::InterimThenClose) {
                    send_all(it->fd, "HTTP/1.1 100 Continue\r\n\r\n");
                    keep = false;
                } else if (reply.mode == ReplyMode::HeadThenStall) {
                    send_all(it->fd, "HTTP/1.1 " + std::to_string(reply.status) + " " +
                                         std::string(reason(reply.status)) + "\r\ncontent-length: 100\r\n\r\n");
                } else if (reply.mode == ReplyMode::Raw) {
                    send_all(it->fd, reply.raw);
                    if (reply.close_after_raw) keep = false;
                } else {
                    if (reply.mode == ReplyMode::Interim) send_all(it->fd, "HTTP/1.1 100 Continue\r\n\r\n");
                    send_all(it->fd, response(reply.status));
                    if (it->replies.empty() && it->close_after_replies) keep = false;
                }
            }
            it = keep ? std::next(it) : close_connection(it);
        }
    }

    while (!connections.empty()) close_connection(connections.begin());
    std::lock_guard lock(mutex_);
    ::close(listen_fd_);
    listen_fd_ = -1;
    listening_ = false;
}

}  // namespace fakes
