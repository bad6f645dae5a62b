#include "tests/fakes/merging_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace fakes {
namespace {

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string answer(int status, const std::string& extra_head = {}) {
    const std::string body = "{}";
    const char* reason = status == 200 ? "OK" : status == 304 ? "Not Modified" : status == 404 ? "Not Found"
                       : status == 400 ? "Bad Request" : status == 500 ? "Internal Server Error" : "Status";
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_head;
    if (status == 304) return head + "\r\n";
    return head + "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// A socket bound to the port but not listening: connects are refused.
int bound_socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("merging server: cannot bind");
    }
    return fd;
}

}  // namespace

std::optional<std::int64_t> parse_utc(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6)
        return std::nullopt;
    std::int64_t nanos = 0;
    std::size_t at = static_cast<std::size_t>(used);
    if (at < text.size() && text[at] == '.') {
        std::int64_t scale = 100000000;
        for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, scale /= 10)
            nanos += (text[at] - '0') * scale;
    }
    if (text.substr(at) != "Z") return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&tm)) * 1000000000 + nanos;
}

MergingServer::MergingServer(bool listen, std::uint16_t port) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // The port is fixed at once, so an agent can be pointed at it before it listens.
    listen_fd_ = bound_socket(port);
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    if (listen) start();
}

MergingServer::~MergingServer() {
    stop();
    ::close(listen_fd_);
    ::close(wake_fd_);
}

void MergingServer::start() {
    if (thread_.joinable()) return;
    if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("merging server: cannot listen");
    thread_ = std::thread([this] { serve(); });
}

void MergingServer::stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
    std::uint64_t drained = 0;
    (void)!::read(wake_fd_, &drained, sizeof drained);
    ::close(listen_fd_);
    listen_fd_ = bound_socket(port_);
}

void MergingServer::set_heartbeat_status(int status, int count, std::string extra_head) {
    std::lock_guard lock(mutex_);
    heartbeat_status_ = status;
    heartbeat_status_count_ = count;
    heartbeat_extra_head_ = std::move(extra_head);
}

void MergingServer::script_heartbeats(std::vector<int> statuses) {
    std::lock_guard lock(mutex_);
    script_.assign(statuses.rbegin(), statuses.rend());
}

void MergingServer::set_creation_status(int status) {
    std::lock_guard lock(mutex_);
    creation_status_ = status;
}

void MergingServer::lose_bucket_at(const std::string& prefix, std::size_t n) {
    std::lock_guard lock(mutex_);
    lose_prefix_ = prefix;
    lose_at_ = n;
}

std::size_t MergingServer::heartbeat_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void MergingServer::delete_bucket(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        if (it->first.starts_with(id)) it = buckets_.erase(it);
        else ++it;
    }
}

std::vector<std::string> MergingServer::buckets() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, events] : buckets_) out.push_back(id);
    return out;
}

std::vector<StoredEvent> MergingServer::events(const std::string& bucket_prefix) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, events] : buckets_)
        if (id.starts_with(bucket_prefix)) return events;
    return {};
}

std::size_t MergingServer::heartbeats() const {
    std::lock_guard lock(mutex_);
    return heartbeats_;
}

std::size_t MergingServer::bucket_creations() const {
    std::lock_guard lock(mutex_);
    return creations_;
}

std::string MergingServer::handle(const std::string& method, const std::string& target, const std::string& body) {
    constexpr std::string_view prefix = "/api/0/buckets/";
    if (method != "POST" || !target.starts_with(prefix)) return answer(400);
    std::string rest = target.substr(prefix.size());
    std::lock_guard lock(mutex_);
    const auto slash = rest.find("/heartbeat?pulsetime=");
    if (slash == std::string::npos) {
        const std::string id = percent_decoded(rest);
        if (creation_status_ != 0) return answer(creation_status_);
        ++creations_;
        return answer(buckets_.try_emplace(id).second ? 200 : 304);
    }
    const std::string id = percent_decoded(rest.substr(0, slash));
    const double pulsetime = std::stod(rest.substr(slash + std::string_view("/heartbeat?pulsetime=").size()));
    ++requests_;
    if (lose_at_ > 0 && id.starts_with(lose_prefix_) && --lose_at_ == 0) buckets_.erase(id);
    if (!script_.empty()) {
        const int scripted = script_.back();
        script_.pop_back();
        if (scripted != 0) return answer(scripted);
    } else if (heartbeat_status_ != 0 && heartbeat_status_count_ != 0) {
        if (heartbeat_status_count_ > 0) --heartbeat_status_count_;
        return answer(heartbeat_status_, heartbeat_extra_head_);
    }
    auto bucket = buckets_.find(id);
    if (bucket == buckets_.end()) return answer(404);
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.contains("timestamp") || !json.contains("duration") || !json.contains("data"))
        return answer(400);
    const auto timestamp = parse_utc(json["timestamp"].get<std::string>());
    if (!timestamp) return answer(400);
    StoredEvent heartbeat{*timestamp, std::llround(json["duration"].get<double>() * 1e9), json["data"]};
    ++heartbeats_;
    auto& events = bucket->second;
    if (!events.empty()) {
        auto& last = events.back();
        const std::int64_t end = last.timestamp_ns + last.duration_ns;
        const auto pulse = std::llround(pulsetime * 1e9);
        if (last.data == heartbeat.data && last.timestamp_ns <= heartbeat.timestamp_ns &&
            heartbeat.timestamp_ns <= end + pulse) {
            last.duration_ns = std::max(end, heartbeat.timestamp_ns + heartbeat.duration_ns) - last.timestamp_ns;
            return answer(200);
        }
    }
    events.push_back(std::move(heartbeat));
    return answer(200);
}

void MergingServer::serve() {
    struct Peer {
        int fd;
        std::string input;
    };
    std::vector<Peer> peers;
    while (true) {
        std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const auto& peer : peers) fds.push_back({peer.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) peers.push_back({fd, {}});
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Peer& peer = peers[i - 2];
            char buffer[65536];
            const ssize_t got = ::recv(peer.fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ::close(peer.fd);
                peer.fd = -1;
                continue;
            }
            peer.input.append(buffer, static_cast<std::size_t>(got));
            while (true) {
                const auto head_end = peer.input.find("\r\n\r\n");
                if (head_end == std::string::npos) break;
                const std::string head = peer.input.substr(0, head_end);
                std::string lowered = head;
                for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::size_t length = 0;
                if (const auto at = lowered.find("\r\ncontent-length:"); at != std::string::npos)
                    length = std::stoul(head.substr(at + 17));
                if (peer.input.size() < head_end + 4 + length) break;
                const std::string body = peer.input.substr(head_end + 4, length);
                peer.input.erase(0, head_end + 4 + length);
                const auto sp1 = head.find(' ');
                const auto sp2 = head.find(' ', sp1 + 1);
                const std::string reply =
                    handle(head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1), body);
                for (std::string_view out = reply; !out.empty();) {
                    const ssize_t n = ::send(peer.fd, out.data(), out.size(), MSG_NOSIGNAL);
                    if (n <= 0) break;
                    out.remove_prefix(static_cast<std::size_t>(n));
                }
            }
        }
        std::erase_if(peers, [](const Peer& p) { return p.fd < 0; });
    }
    for (const auto& peer : peers) ::close(peer.fd);
}

}  // namespace fakes
