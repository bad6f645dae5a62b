#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "kv-client/proxy.h"
#include "kv-client/tls.h"
#include "kv-client/url.h"

namespace kv_client::http {

namespace asio = boost::asio;

struct Header {
    std::string name;  // lower case, as it goes on the wire
    std::string value;
};

// The head of the server's answer.
struct Answer {
    unsigned status = 0;
    std::string reason;  // printable characters only
    std::string retry_after;  // the Retry-After and Location fields, for the delivery's answer rules
    std::string location;

    // "500 Internal Server Error", or "500" without a reason.
    std::string status_text() const {
        return reason.empty() ? std::to_string(status) : std::to_string(status) + ' ' + reason;
    }
};

// Limits on what a server may send.
inline constexpr std::size_t max_head_bytes = 64 * 1024;
inline constexpr std::size_t max_body_bytes = 1024 * 1024;

// HTTP/1.1 POSTs to one server over kept-alive connections, directly or
// through an http:// proxy; over TLS when the origin is https (then through
// the proxy's CONNECT tunnel). A request is done once the answer's head is in;
// the body is read afterwards, within a short limit of its own, so that the
// connection can be used again.
class Client {
public:
    // How long a request may take, from its first byte to the answer's head.
    static constexpr std::chrono::nanoseconds default_time_limit = std::chrono::seconds(120);

    static plovik::Result<std::unique_ptr<Client>> create(asio::any_io_executor executor, url::Origin origin,
                                                          std::vector<Header> headers,
                                                          std::optional<proxy::Proxy> proxy,
                                                          std::shared_ptr<tls::Context> tls = nullptr,
                                                          std::chrono::nanoseconds time_limit = default_time_limit);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // url starts with the origin's text. A transport failure reads
    // "error sending request for url (<url>): <cause>...".
    asio::awaitable<plovik::Result<Answer>> post(const std::string& url, std::string_view body);

    struct State;

private:
    explicit Client(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Feeds raw answer bytes through the same reader that requests use: the
// head of the final answer (1xx heads are passed over) and whether its body
// was complete and well formed. For the fuzzer and the tests.
struct ParsedAnswer {
    plovik::Result<Answer> head;
    bool body_complete = false;
    bool keep_alive = false;
};
ParsedAnswer parse_answer(std::string_view bytes);

}  // namespace kv_client::http
