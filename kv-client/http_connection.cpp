#include "kv-client/http_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/name_lookup.h"

namespace kv_client::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using plovik::Error;
using plovik::Result;
using namespace std::chrono_literals;

// The answer's head is in and the request counts as sent: what is left is
// only there to free the connection.
constexpr auto body_time_limit = 5s;
// The two watcher tasks may each have a request in flight.
constexpr std::size_t kept_connections = 2;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

spdlog::logger& logger() { return plovik::log::get("kv_client"); }

// Beast's parser core with nothing kept but the status line: the agent reads
// no header and no body (the body is counted and dropped), so no field is
// stored and the answer costs no allocation.
class Parser final : public bhttp::basic_parser<false> {
public:
    unsigned status() const { return status_; }
    const std::string& reason() const { return reason_; }
    const std::string& retry_after() const { return retry_after_; }
    const std::string& location() const { return location_; }

private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code& ec) override {
        ec = bhttp::error::bad_version;  // never called for answers
    }
    void on_response_impl(int code, beast::string_view reason, int, beast::error_code&) override {
        status_ = static_cast<unsigned>(code);
        // It ends up in log lines.
        reason_.clear();
        for (const char c : reason)
            if (c >= 0x20 && c < 0x7F) reason_ += c;
        retry_after_.clear();
        location_.clear();
    }
    // Only the two fields that the answer rules read are kept, printable and short.
    void on_field_impl(bhttp::field name, beast::string_view, beast::string_view value, beast::error_code&) override {
        std::string* kept = name == bhttp::field::retry_after ? &retry_after_
                            : name == bhttp::field::location  ? &location_
                                                              : nullptr;
        if (kept == nullptr) return;
        kept->clear();
        for (const char c : value.substr(0, 512))
            if (c >= 0x20 && c < 0x7F) *kept += c;
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return count(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
        return count(body, ec);
    }
    void on_finish_impl(beast::error_code&) override {}

    std::size_t count(beast::string_view body, beast::error_code& ec) {
        body_seen_ += body.size();
        if (body_seen_ > max_body_bytes) ec = bhttp::error::body_limit;
        return body.size();
    }

    unsigned status_ = 0;
    std::string reason_;
    std::string retry_after_;
    std::string location_;
    std::uint64_t body_seen_ = 0;
};

Error request_error(const std::string& url, Error cause) {
    return Error(fmt::format("error sending request for url ({})", url), std::move(cause));
}

Answer answer_of(const Parser& parser) {
    return Answer{parser.status(), parser.reason(), parser.retry_after(), parser.location()};
}

// Why a head could not be read, as the error's cause.
Error head_error(const beast::error_code& ec) {
    if (ec == bhttp::error::end_of_stream) return Error("connection closed before the answer");
    if (ec == bhttp::error::partial_message) return Error("connection closed in the middle of the answer's head");
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        return Error(fmt::format("answer head larger than {} bytes", max_head_bytes));
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category())
        return Error("not an HTTP answer", Error(ec.message()));
    return Error("connection error", Error(ec.message()));
}

// What a server that speaks only TLS does with a plain request: it resets
// the connection, closes it without a byte of answer, or answers with a TLS
// record (an alert) where the status line should be.
bool answered_as_tls(const beast::error_code& ec, bool answer_started, const beast::flat_buffer& buffer) {
    if (ec == asio::error::connection_reset) return true;
    if (ec == bhttp::error::end_of_stream && !answer_started) return true;
    const auto* bytes = static_cast<const unsigned char*>(buffer.data().data());
    return buffer.size() >= 2 && bytes[0] >= 0x14 && bytes[0] <= 0x17 && bytes[1] == 0x03;
}

Error with_https_hint(const Error& error) {
    return Error(error.full_text() + "; the server may expect HTTPS (https = true)");
}

// A parser for the next message, with what is left of the head budget.
void next_message(std::optional<Parser>& parser, std::size_t head_budget) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(head_budget));
    // A declared length is no reason to call a head unreadable; the body is
    // counted as it comes.
    parser->body_limit(boost::none);
}

// Feeds what is already buffered into the parser's body. Returns false when
// the body is malformed or over its limit.
bool consume_buffered(Parser& parser, beast::flat_buffer& buffer, beast::error_code& ec) {
    while (!parser.is_done() && buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_more) {
            ec = {};
            return true;
        }
        if (ec) return false;
        if (used == 0) return true;
    }
    return true;
}

struct Connection {
    explicit Connection(const asio::any_io_executor& executor) : socket(executor), buffer(max_head_bytes + 4096) {}

    tcp::socket socket;
    Clock::time_point deadline = Clock::time_point::max();  // max: nothing in progress
    bool watched = false;
    bool timed_out = false;
    bool via_proxy = false;
    beast::flat_buffer buffer;
    // The request head, kept for the next request to the same URL, which
    // only rewrites the length at its end: the fixed part's size, and what
    // it was written for.
    std::string head;
    std::size_t head_fixed = 0;
    std::string head_url;
    bool head_via_proxy = false;
    std::optional<Parser> parser;
    std::unique_ptr<tls::Stream> tls;
};

// Whatever waits on an idle connection (an answer nobody asked for, the
// server's close) would be taken for the next request's answer.
bool idle_and_quiet(Connection& connection) {
    char byte;
    const ssize_t n = ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void close(Connection& connection) {
    boost::system::error_code ignored;
    connection.socket.close(ignored);
}

// Parses what is buffered of a head, with Beast's parser. True once the head
// is whole or cannot be read (ec set); false when more bytes are needed.
bool parse_buffered_head(Parser& parser, beast::flat_buffer& buffer, beast::error_code& ec, std::size_t& used_total) {
    if (buffer.size() == 0) return false;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    used_total += used;
    if (ec == bhttp::error::need_more) ec = {};
    if (ec) return true;
    if (parser.is_header_done()) return true;
    if (buffer.size() >= buffer.max_size()) {
        ec = bhttp::error::buffer_overflow;
        return true;
    }
    return false;
}

// The end of the stream while a head is awaited, as Beast's own read names it.
beast::error_code end_of_stream_error(const Parser& parser, const beast::flat_buffer& buffer) {
    return parser.got_some() || buffer.size() > 0 ? bhttp::error::partial_message : bhttp::error::end_of_stream;
}

void advance(std::array<asio::const_buffer, 2>& buffers, std::size_t done) {
    for (auto& b : buffers) {
        const std::size_t step = std::min(done, b.size());
        b += step;
        done -= step;
    }
}

}  // namespace

struct Client::State : std::enable_shared_from_this<State> {
    explicit State(asio::any_io_executor executor_) : executor(std::move(executor_)), timer(executor) {}

    asio::any_io_executor executor;
    std::chrono::nanoseconds time_limit = Client::default_time_limit;
    url::Origin origin;
    std::optional<proxy::Proxy> proxy;
    std::string host_line;      // "host: ...\r\n"
    std::string headers;        // the fixed header lines
    std::string proxy_headers;  // lines sent to the proxy only
    std::shared_ptr<tls::Context> tls_context;  // set for https
    std::vector<std::shared_ptr<Connection>> idle;
    // One timer for the limits of every connection in use. Deadlines move
    // with each request; the timer only catches up when it fires, so a
    // request that ends in time costs it nothing.
    asio::steady_timer timer;
    bool timer_armed = false;
    std::vector<std::weak_ptr<Connection>> watched;

    void set_deadline(const std::shared_ptr<Connection>& connection, Clock::time_point deadline) {
        connection->deadline = deadline;
        connection->timed_out = false;
        if (!connection->watched) {
            connection->watched = true;
            watched.push_back(connection);
        }
        arm(deadline);
    }

    // The connection is no longer in use, and goes (or is gone with its request).
    void forget(Connection& connection) {
        connection.deadline = Clock::time_point::max();
        if (!connection.watched) return;
        connection.watched = false;
        std::erase_if(watched, [&](const std::weak_ptr<Connection>& weak) {
            const auto other = weak.lock();
            return !other || other.get() == &connection;
        });
    }

    void arm(Clock::time_point when) {
        if (timer_armed && timer.expiry() <= when) return;
        timer.expires_at(when);
        timer_armed = true;
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted) return;
            if (auto state = weak.lock()) state->on_timer();
        });
    }

    void on_timer() {
        timer_armed = false;
        const auto now = Clock::now();
        auto earliest = Clock::time_point::max();
        std::erase_if(watched, [&](const std::weak_ptr<Connection>& weak) {
            const auto connection = weak.lock();
            if (!connection) return true;
            if (connection->deadline != Clock::time_point::max() && now >= connection->deadline) {
                connection->timed_out = true;
                connection->deadline = Clock::time_point::max();
                close(*connection);  // ends whatever waits on it
            }
            if (connection->deadline == Clock::time_point::max()) {
                connection->watched = false;
                return true;
            }
            earliest = std::min(earliest, connection->deadline);
            return false;
        });
        if (earliest != Clock::time_point::max()) arm(earliest);
    }

    std::shared_ptr<Connection> take_idle() {
        while (!idle.empty()) {
            auto connection = std::move(idle.back());
            idle.pop_back();
            if (idle_and_quiet(*connection)) return connection;
            logger().debug("Kept connection closed: the server sent something unasked or closed it");
            close(*connection);
        }
        return nullptr;
    }

    // A kept-alive connection stays on the watch list, without a deadline,
    // until the timer clears it when it fires: its next request costs the
    // list nothing.
    void give_back(std::shared_ptr<Connection> connection) {
        if (connection->timed_out || idle.size() >= kept_connections || !connection->socket.is_open()) {
            forget(*connection);
            return;
        }
        connection->deadline = Clock::time_point::max();
        idle.push_back(std::move(connection));
    }

    asio::awaitable<plovik::Status> open(Connection& connection);
    asio::awaitable<plovik::Status> open_tcp(Connection& connection);
    asio::awaitable<plovik::Status> tunnel(Connection& connection);
    asio::awaitable<plovik::Status> start_tls(Connection& connection);
    asio::awaitable<plovik::Status> connect(Connection& connection, const std::string& host, std::uint16_t port,
                                            std::optional<asio::ip::address> address);
    void finish_body(std::shared_ptr<Connection> connection);

    // The parts of a request that wait for nothing, out of post's coroutine
    // frame: every local there takes room in it, and a frame over about
    // 1 KiB is never recycled by the loop's allocator but allocated afresh
    // for each request.
    void write_head(Connection& connection, const std::string& url, std::size_t body_size) const;
    bool retry_after(Connection& connection, const beast::error_code& ec, bool answer_started, bool may_retry) const;
    Error failure(const Connection& connection, const beast::error_code& ec, bool answer_started) const;
    Answer finish(std::shared_ptr<Connection> connection);
};

namespace {

Error connect_error(const Connection& connection, const boost::system::error_code& ec) {
    if (connection.timed_out) return Error("operation timed out");
    if (ec == asio::error::operation_aborted) return Error("request cancelled");
    return Error("tcp connect error", Error(ec.message()));
}

// The rest of an answer's body through the TLS session.
asio::awaitable<beast::error_code> read_body_tls(Connection& connection) {
    beast::error_code ec;
    while (!connection.parser->is_done()) {
        const auto [read_ec, n] = co_await connection.tls->read_some(
            connection.socket, connection.buffer.prepare(std::min<std::size_t>(
                                   connection.buffer.max_size() - connection.buffer.size(), 16384)));
        connection.buffer.commit(n);
        if (read_ec) co_return read_ec;
        if (!consume_buffered(*connection.parser, connection.buffer, ec)) co_return ec;
    }
    co_return ec;
}

asio::awaitable<void> drain(std::weak_ptr<Client::State> weak, std::shared_ptr<Connection> connection) {
    if (auto state = weak.lock()) state->set_deadline(connection, Clock::now() + body_time_limit);
    else co_return;
    beast::error_code ec;
    if (connection->tls) ec = co_await read_body_tls(*connection);
    else std::tie(ec, std::ignore) = co_await bhttp::async_read(connection->socket, connection->buffer,
                                                                 *connection->parser, tuple_awaitable);
    auto state = weak.lock();
    if (!state) co_return;
    state->forget(*connection);
    if (ec) {
        logger().debug("Answer body not read, connection closed: {}",
                       connection->timed_out ? "took too long" : ec.message());
        co_return;
    }
    if (connection->parser->keep_alive() && connection->buffer.size() == 0) state->give_back(connection);
}

// A name is looked up off the loop: neither the request's limit nor the
// agent's end waits for a name service that never answers.
using Lookup = plovik::name_lookup::Answer;

// Why a lookup ended without an answer.
Error unanswered(const Connection& connection) {
    const bool late = connection.timed_out || Clock::now() >= connection.deadline;
    return Error(late ? "operation timed out" : "request cancelled");
}

std::vector<tcp::endpoint> endpoints(const Lookup& lookup, std::uint16_t port) {
    std::vector<tcp::endpoint> all;
    all.reserve(lookup.addresses.size());
    for (const auto& address : lookup.addresses) all.emplace_back(address, port);
    return all;
}

}  // namespace

asio::awaitable<plovik::Status> Client::State::connect(Connection& connection, const std::string& host,
                                                       std::uint16_t port,
                                                       std::optional<asio::ip::address> address) {
    boost::system::error_code ec;
    if (address) {
        std::tie(ec) = co_await connection.socket.async_connect(tcp::endpoint(*address, port), tuple_awaitable);
    } else {
        auto found = co_await plovik::name_lookup::look_up(host, connection.deadline);
        if (found.end == Lookup::End::LateOrCancelled) co_return plovik::fail(unanswered(connection));
        if (found.end == Lookup::End::Failed) co_return plovik::fail(Error("dns error", Error(found.failure)));
        tcp::endpoint ignored;
        std::tie(ec, ignored) =
            co_await asio::async_connect(connection.socket, endpoints(found, port), tuple_awaitable);
    }
    if (ec) co_return plovik::fail(connect_error(connection, ec));
    connection.socket.set_option(tcp::no_delay(true), ec);
    connection.socket.non_blocking(true, ec);
    co_return plovik::Status{};
}

asio::awaitable<plovik::Status> Client::State::open(Connection& connection) {
    if (auto opened = co_await open_tcp(connection); !opened || !tls_context) co_return opened;
    if (connection.via_proxy) {
        if (auto tunnelled = co_await tunnel(connection); !tunnelled) co_return tunnelled;
    }
    co_return co_await start_tls(connection);
}

// Asks the proxy for a tunnel to the origin; its credentials go to the proxy
// alone, and what follows is spoken with the origin itself.
asio::awaitable<plovik::Status> Client::State::tunnel(Connection& connection) {
    const std::string authority = fmt::format("{}:{}", origin.host, origin.port);
    std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nhost: {}\r\n{}\r\n", authority, authority,
                                      proxy_headers);
    auto [write_ec, written] = co_await asio::async_write(connection.socket, asio::buffer(request), tuple_awaitable);
    if (write_ec) co_return plovik::fail(connect_error(connection, write_ec));
    next_message(connection.parser, max_head_bytes);
    connection.parser->skip(true);  // an answer to CONNECT has no body
    beast::error_code ec;
    std::size_t used = 0;
    while (!parse_buffered_head(*connection.parser, connection.buffer, ec, used)) {
        const std::size_t room = std::min<std::size_t>(connection.buffer.max_size() - connection.buffer.size(), 16384);
        const auto [read_ec, n] = co_await connection.socket.async_read_some(connection.buffer.prepare(room),
                                                                              tuple_awaitable);
        connection.buffer.commit(n);
        if (read_ec) {
            ec = read_ec == asio::error::eof ? end_of_stream_error(*connection.parser, connection.buffer) : read_ec;
            break;
        }
    }
    if (connection.timed_out) co_return plovik::fail(Error("operation timed out"));
    if (ec == asio::error::operation_aborted) co_return plovik::fail(Error("request cancelled"));
    if (ec) co_return plovik::fail(Error("proxy tunnel error", head_error(ec)));
    const Answer answer = answer_of(*connection.parser);
    if (answer.status / 100 != 2)
        co_return plovik::fail(Error("proxy tunnel error", Error(fmt::format("proxy answered {}", answer.status_text()))));
    connection.via_proxy = false;
    co_return plovik::Status{};
}

asio::awaitable<plovik::Status> Client::State::start_tls(Connection& connection) {
    auto session = tls_context->session(origin.host);
    if (!session) co_return plovik::fail(Error("tls error", Error("cannot start a session")));
    connection.tls = std::make_unique<tls::Stream>(std::move(session));
    if (connection.buffer.size() > 0) {
        // The origin's first bytes, read with the proxy's answer.
        connection.tls->put_input(connection.buffer.data().data(), connection.buffer.size());
        connection.buffer.consume(connection.buffer.size());
    }
    const auto ec = co_await connection.tls->handshake(connection.socket);
    if (!ec) co_return plovik::Status{};
    if (connection.timed_out) co_return plovik::fail(Error("operation timed out"));
    if (ec == asio::error::operation_aborted) co_return plovik::fail(Error("request cancelled"));
    if (connection.tls->failed()) co_return plovik::fail(connection.tls->failure(origin.host));
    if (ec == asio::error::eof) co_return plovik::fail(Error("tls handshake error", Error("connection closed")));
    co_return plovik::fail(Error("tls handshake error", Error(ec.message())));
}

asio::awaitable<plovik::Status> Client::State::open_tcp(Connection& connection) {
    connection.via_proxy = false;
    if (!proxy) co_return co_await connect(connection, origin.host, origin.port, origin.address);
    if (!origin.address) {
        // A name that stands only for this machine is reached directly.
        auto found = co_await plovik::name_lookup::look_up(origin.host, connection.deadline);
        if (found.end == Lookup::End::LateOrCancelled) co_return plovik::fail(unanswered(connection));
        // A name the name service does not know is the proxy's to look up.
        if (found.end == Lookup::End::Found &&
            std::ranges::all_of(found.addresses, plovik::name_lookup::is_loopback)) {
            boost::system::error_code connect_ec;
            tcp::endpoint ignored;
            std::tie(connect_ec, ignored) =
                co_await asio::async_connect(connection.socket, endpoints(found, origin.port), tuple_awaitable);
            if (connect_ec) co_return plovik::fail(connect_error(connection, connect_ec));
            connection.socket.set_option(tcp::no_delay(true), connect_ec);
            connection.socket.non_blocking(true, connect_ec);
            co_return plovik::Status{};
        }
    }
    connection.via_proxy = true;
    co_return co_await connect(connection, proxy->host, proxy->port, url::host_address(proxy->host));
}

// After a final head: the body, if it is already here, is read at once; else
// in the background, and the connection is kept only if it comes in time.
void Client::State::finish_body(std::shared_ptr<Connection> connection) {
    Parser& parser = *connection->parser;
    beast::error_code ec;
    if (!consume_buffered(parser, connection->buffer, ec)) {
        logger().debug("Answer body unreadable, connection closed: {}", ec.message());
        forget(*connection);
        close(*connection);
        return;
    }
    if (parser.is_done()) {
        if (parser.keep_alive() && connection->buffer.size() == 0) {
            give_back(std::move(connection));
        } else {
            forget(*connection);
            close(*connection);
        }
        return;
    }
    if (!parser.keep_alive()) {
        // The body ends with the connection: nothing to keep it for.
        forget(*connection);
        close(*connection);
        return;
    }
    asio::co_spawn(executor, drain(weak_from_this(), std::move(connection)), asio::detached);
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
Client::~Client() = default;

plovik::Result<std::unique_ptr<Client>> Client::create(asio::any_io_executor executor, url::Origin origin,
                                                       std::vector<Header> headers,
                                                       std::optional<proxy::Proxy> proxy,
                                                       std::shared_ptr<tls::Context> tls,
                                                       std::chrono::nanoseconds time_limit) {
    auto state = std::make_shared<State>(std::move(executor));
    state->time_limit = time_limit;
    state->tls_context = std::move(tls);
    const std::string host = origin.port == url::default_port(origin.https)
                                 ? origin.host
                                 : fmt::format("{}:{}", origin.host, origin.port);
    state->host_line = fmt::format("host: {}\r\n", host);
    for (const Header& header : headers) state->headers += fmt::format("{}: {}\r\n", header.name, header.value);
    if (proxy && !proxy->authorization.empty())
        state->proxy_headers = fmt::format("proxy-authorization: {}\r\n", proxy->authorization);
    state->origin = std::move(origin);
    state->proxy = std::move(proxy);
    return std::unique_ptr<Client>(new Client(std::move(state)));
}

asio::awaitable<plovik::Result<Answer>> Client::post(const std::string& url, std::string_view body) {
    const std::shared_ptr<State> state = state_;  // the client may go while this waits
    const auto deadline = Clock::now() + state->time_limit;
    for (int attempt = 0;; ++attempt) {
        // The second try always opens a new connection.
        std::shared_ptr<Connection> connection = attempt == 0 ? state->take_idle() : nullptr;
        const bool reused = connection != nullptr;
        if (!connection) connection = std::make_shared<Connection>(state->executor);
        // However this attempt ends, even with the frame destroyed while it
        // waits, a connection it still holds leaves the watch list.
        struct Release {
            State& state;
            std::shared_ptr<Connection>& connection;
            ~Release() {
                if (connection) state.forget(*connection);
            }
        } release{*state, connection};
        state->set_deadline(connection, deadline);
        if (!reused) {
            if (auto opened = co_await state->open(*connection); !opened)
                co_return plovik::fail(request_error(url, std::move(opened.error())));
        }

        state->write_head(*connection, url, body.size());

        // A connection the server closed while it was idle fails before any
        // byte of an answer arrives: that one is tried once more, on a new one.
        const bool may_retry = reused && attempt == 0;

        // Head and body in one system call as a rule, written at once on the
        // non-blocking socket: a request fits the socket's buffer, and waiting
        // for a write that is already done costs a turn of the loop. Plain
        // loops on the socket rather than composed operations, which cost as
        // much again as the parsing on every request.
        std::array<asio::const_buffer, 2> buffers{asio::buffer(connection->head), asio::buffer(body.data(), body.size())};
        beast::error_code write_ec;
        if (connection->tls) write_ec = co_await connection->tls->write(connection->socket, buffers);
        while (!connection->tls && !write_ec && buffers[0].size() + buffers[1].size() > 0) {
            std::size_t n = connection->socket.write_some(buffers, write_ec);
            if (write_ec == asio::error::would_block || write_ec == asio::error::try_again)
                std::tie(write_ec, n) = co_await connection->socket.async_write_some(buffers, tuple_awaitable);
            advance(buffers, n);
        }
        if (write_ec) {
            if (state->retry_after(*connection, write_ec, false, may_retry)) continue;
            co_return plovik::fail(request_error(url, state->failure(*connection, write_ec, false)));
        }

        std::size_t head_budget = max_head_bytes;
        bool answer_started = connection->buffer.size() > 0;
        while (true) {
            next_message(connection->parser, head_budget);
            beast::error_code ec;
            std::size_t used = 0;
            while (!parse_buffered_head(*connection->parser, connection->buffer, ec, used)) {
                const std::size_t room = std::min<std::size_t>(
                    connection->buffer.max_size() - connection->buffer.size(), 16384);
                // The plain read awaited in place: through use_awaitable it
                // would cost a coroutine frame of its own for every answer.
                std::tuple<boost::system::error_code, std::size_t> got;
                if (connection->tls) {
                    got = co_await connection->tls->read_some(connection->socket, connection->buffer.prepare(room));
                } else {
                    got = co_await connection->socket.async_read_some(connection->buffer.prepare(room),
                                                                      asio::as_tuple(asio::deferred));
                }
                connection->buffer.commit(std::get<1>(got));
                if (const auto& read_ec = std::get<0>(got)) {
                    ec = read_ec == asio::error::eof ? end_of_stream_error(*connection->parser, connection->buffer)
                                                     : read_ec;
                    break;
                }
            }
            answer_started = answer_started || connection->parser->got_some();
            if (ec) {
                if (state->retry_after(*connection, ec, answer_started, may_retry)) break;
                co_return plovik::fail(request_error(url, state->failure(*connection, ec, answer_started)));
            }
            if (connection->parser->status() < 100) {
                close(*connection);
                co_return plovik::fail(request_error(url, Error("not an HTTP answer", Error("bad status"))));
            }
            // An interim answer ("100 Continue") says nothing about the request.
            if (connection->parser->status() / 100 != 1) break;
            head_budget -= std::min(head_budget - 1, used);
        }
        if (!answer_started) continue;  // closed while idle: the retry

        co_return state->finish(std::move(connection));
    }
}

void Client::State::write_head(Connection& connection, const std::string& url, std::size_t body_size) const {
    std::string& head = connection.head;
    if (connection.head_fixed == 0 || connection.head_url != url || connection.head_via_proxy != connection.via_proxy) {
        head.clear();
        head += "POST ";
        head += connection.via_proxy ? std::string_view(url) : std::string_view(url).substr(origin.text.size());
        head += " HTTP/1.1\r\n";
        head += host_line;
        if (connection.via_proxy) head += proxy_headers;
        head += headers;
        head += "content-length: ";
        connection.head_fixed = head.size();
        connection.head_url = url;
        connection.head_via_proxy = connection.via_proxy;
    }
    const std::size_t fixed = connection.head_fixed;
    head.resize_and_overwrite(fixed + 24, [&](char* text, std::size_t) {
        char* end = std::to_chars(text + fixed, text + fixed + 20, body_size).ptr;
        std::memcpy(end, "\r\n\r\n", 4);
        return static_cast<std::size_t>(end + 4 - text);
    });
}

// After a failed attempt, whose connection it closes: whether the request
// is tried once more (on a new connection), which failure() then does not name.
bool Client::State::retry_after(Connection& connection, const beast::error_code& ec, bool answer_started,
                                bool may_retry) const {
    close(connection);
    if (connection.timed_out || ec == asio::error::operation_aborted) return false;
    if (connection.tls && connection.tls->failed()) return false;
    return may_retry && !answer_started;
}

Error Client::State::failure(const Connection& connection, const beast::error_code& ec, bool answer_started) const {
    if (connection.timed_out) return Error("operation timed out");
    if (ec == asio::error::operation_aborted) return Error("request cancelled");
    if (connection.tls && connection.tls->failed()) return connection.tls->failure(origin.host);
    if (!connection.tls && !connection.via_proxy && answered_as_tls(ec, answer_started, connection.buffer))
        return with_https_hint(head_error(ec));
    return head_error(ec);
}

Answer Client::State::finish(std::shared_ptr<Connection> connection) {
    Answer answer = answer_of(*connection->parser);
    finish_body(std::move(connection));
    return answer;
}

ParsedAnswer parse_answer(std::string_view bytes) {
    ParsedAnswer result{plovik::fail("no answer"), false, false};
    std::optional<Parser> parser;
    beast::flat_buffer buffer(bytes.size() + 1);  // never full: the end of the bytes is the end of the stream
    if (!bytes.empty()) {
        auto space = buffer.prepare(bytes.size());
        std::memcpy(space.data(), bytes.data(), bytes.size());
        buffer.commit(bytes.size());
    }
    std::size_t head_budget = max_head_bytes;
    while (true) {
        next_message(parser, head_budget);
        beast::error_code ec;
        std::size_t used_total = 0;
        // Past the last byte the peer has closed.
        if (!parse_buffered_head(*parser, buffer, ec, used_total)) ec = end_of_stream_error(*parser, buffer);
        if (ec) {
            result.head = plovik::fail(head_error(ec));
            return result;
        }
        const unsigned status = parser->status();
        if (status < 100) {
            result.head = plovik::fail(Error("not an HTTP answer", Error("bad status")));
            return result;
        }
        if (status / 100 != 1) break;
        head_budget -= std::min(head_budget - 1, used_total);
    }
    result.head = answer_of(*parser);
    beast::error_code ec;
    if (consume_buffered(*parser, buffer, ec) && !parser->is_done() && parser->need_eof()) parser->put_eof(ec);
    result.body_complete = !ec && parser->is_done();
    result.keep_alive = result.body_complete && parser->keep_alive() && buffer.size() == 0;
    return result;
}

}  // namespace kv_client::http
