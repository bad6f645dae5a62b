#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/threaded_listener.h"

namespace fakes {

// A forwarding HTTP proxy for the tests, on 127.0.0.1: it takes requests in
// absolute form, keeps what it was asked, sends each to the origin server in
// origin form without the proxy's own headers, and relays the answer (heads
// and Content-Length bodies only). A CONNECT opens a tunnel: bytes relayed
// both ways until either side closes. Blocking, one thread per connection.
class ForwardProxy {
public:
    struct Seen {
        std::string request_line;         // "POST http://host:port/path HTTP/1.1", "CONNECT host:port HTTP/1.1"
        std::string proxy_authorization;  // empty when not sent
        int connection_id = 0;
    };

    ForwardProxy();
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    std::vector<Seen> seen() const;

private:
    void serve(int client, int id);
    void tunnel(int client, const std::string& authority, std::string& pending);

    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    ThreadedListener listener_;  // last: its threads end before the rest goes
};

}  // namespace fakes
