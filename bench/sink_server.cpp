// An HTTP/1.1 server on 127.0.0.1 that answers every request with 200 and an
// empty JSON object and keeps nothing but a count, so that it can take
// hundreds of thousands of heartbeats without growing. "GET /stats" answers
// {"requests":N}, the count of the other requests so far; "GET /last" the
// last of them: its request line, then its body, so that bench/run can see
// that two programs send the same heartbeat.
//
// Prints "port N" once it listens; runs until it is killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

std::size_t content_length(std::string_view head) {
    // Header names are case-insensitive; clients send "Content-Length" or "content-length".
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        constexpr std::string_view name = "content-length:";
        if (head.size() - at < name.size()) break;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            same = static_cast<char>(std::tolower(static_cast<unsigned char>(head[at + i]))) == name[i];
        }
        if (same) return std::strtoul(std::string(head.substr(at + name.size(), 20)).c_str(), nullptr, 10);
    }
    return 0;
}

// Answers every complete request in the buffer; false when the peer must go.
bool answer(int fd, std::string& buffer, unsigned long long& requests, std::string& last) {
    std::string out;
    while (true) {
        const auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) break;
        const std::size_t total = end + 4 + content_length(std::string_view(buffer).substr(0, end + 2));
        if (buffer.size() < total) break;
        if (buffer.starts_with("GET /stats ")) {
            const std::string body = "{\"requests\":" + std::to_string(requests) + "}";
            out += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
        } else if (buffer.starts_with("GET /last ")) {
            out += "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(last.size()) +
                   "\r\n\r\n" + last;
        } else {
            ++requests;
            last.assign(buffer, 0, buffer.find("\r\n"));
            last += '\n';
            last.append(buffer, end + 4, total - end - 4);
            out += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        }
        buffer.erase(0, total);
    }
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // a peer that does not read its answers is dropped
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) die("socket");
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (::listen(listener, 64) != 0) die("listen");
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("port %d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) die("epoll_create1");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);

    std::map<int, std::string> buffers;
    unsigned long long requests = 0;
    std::string last;
    epoll_event ready[64];
    char chunk[65536];
    while (true) {
        const int count = ::epoll_wait(poller, ready, 64, -1);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) die("epoll_wait");
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listener) {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                epoll_event client_event{};
                client_event.events = EPOLLIN;
                client_event.data.fd = client;
                ::epoll_ctl(poller, EPOLL_CTL_ADD, client, &client_event);
                buffers[client];
                continue;
            }
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            bool keep = n > 0;
            if (keep) {
                auto& buffer = buffers[fd];
                buffer.append(chunk, static_cast<std::size_t>(n));
                keep = answer(fd, buffer, requests, last);
            } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                keep = true;
            }
            if (!keep) {
                ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                buffers.erase(fd);
            }
        }
    }
}
