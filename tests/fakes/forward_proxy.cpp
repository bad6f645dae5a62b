#include "tests/fakes/forward_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string_view>

namespace fakes {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One message off the connection: its head lines and body. nullopt when the
// connection ends first.
struct Message {
    std::string first_line;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
};

std::optional<Message> read_message(int fd, std::string& input) {
    std::size_t head_end;
    while ((head_end = input.find("\r\n\r\n")) == std::string::npos) {
        char buffer[8192];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        input.append(buffer, static_cast<std::size_t>(n));
    }
    Message message;
    std::string_view head(input.data(), head_end);
    const auto line_end = head.find("\r\n");
    message.first_line = head.substr(0, line_end);
    std::size_t length = 0;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string name(line.substr(0, colon));
        std::string value(line.substr(colon + 1));
        value.erase(0, value.find_first_not_of(' '));
        if (lower(name) == "content-length") length = std::stoul(value);
        message.headers.emplace_back(std::move(name), std::move(value));
    }
    input.erase(0, head_end + 4);
    while (input.size() < length) {
        char buffer[8192];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        input.append(buffer, static_cast<std::size_t>(n));
    }
    message.body = input.substr(0, length);
    input.erase(0, length);
    return message;
}

int connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

}  // namespace

ForwardProxy::ForwardProxy() {
    listener_.start("127.0.0.1", 0, [this](int client, int id) { serve(client, id); });
}

ForwardProxy::~ForwardProxy() { listener_.stop(); }

std::vector<ForwardProxy::Seen> ForwardProxy::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void ForwardProxy::serve(int client, int id) {
    std::string from_client, from_origin;
    int origin = -1;
    while (auto request = read_message(client, from_client)) {
        Seen seen{request->first_line, "", id};
        std::string forwarded_headers;
        for (const auto& [name, value] : request->headers) {
            if (lower(name) == "proxy-authorization") seen.proxy_authorization = value;
            else forwarded_headers += name + ": " + value + "\r\n";
        }
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(seen);
        }
        // "POST http://host:port/path HTTP/1.1"
        const auto sp1 = request->first_line.find(' ');
        const auto sp2 = request->first_line.rfind(' ');
        const std::string target = request->first_line.substr(sp1 + 1, sp2 - sp1 - 1);
        if (request->first_line.starts_with("CONNECT ")) {
            tunnel(client, target, from_client);
            break;
        }
        if (!target.starts_with("http://")) break;
        const auto path_start = target.find('/', 7);
        const std::string authority = target.substr(7, path_start - 7);
        const auto colon = authority.rfind(':');
        const std::string host = authority.substr(0, colon);
        const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
        if (origin < 0) origin = connect_to(host, port);
        if (origin < 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n");
            continue;
        }
        const std::string line = request->first_line.substr(0, sp1 + 1) + target.substr(path_start) +
                                 request->first_line.substr(sp2);
        if (!send_all(origin, line + "\r\n" + forwarded_headers + "\r\n" + request->body)) break;
        const auto answer = read_message(origin, from_origin);
        if (!answer) break;
        std::string relayed = answer->first_line + "\r\n";
        for (const auto& [name, value] : answer->headers) relayed += name + ": " + value + "\r\n";
        if (!send_all(client, relayed + "\r\n" + answer->body)) break;
    }
    if (origin >= 0) ::close(origin);
}

void ForwardProxy::tunnel(int client, const std::string& authority, std::string& pending) {
    const auto colon = authority.rfind(':');
    const int origin = colon == std::string::npos ? -1 : connect_to(authority.substr(0, colon), authority.substr(colon + 1));
    if (origin < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n");
        return;
    }
    if (!send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") || !send_all(origin, pending)) {
        ::close(origin);
        return;
    }
    char buffer[16384];
    while (true) {
        pollfd fds[2] = {{client, POLLIN, 0}, {origin, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) break;
        const int from = fds[0].revents != 0 ? client : origin;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0 || !send_all(from == client ? origin : client, std::string_view(buffer, static_cast<std::size_t>(n))))
            break;
    }
    ::close(origin);
}

}  // namespace fakes
