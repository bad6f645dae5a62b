#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "kv-client/tls_module.h"

namespace kv_client::tls {

namespace asio = boost::asio;

// HTTPS to the server: certificates checked against the system's trust
// store, or against the CA file alone when one is named.
struct Settings {
    std::string ca_file;
};

// Loads the TLS module (once per process) and makes a client context.
plovik::Result<std::shared_ptr<Context>> make_context(const Settings& settings);

// A session's records moved over a connected socket on the loop.
class Stream {
public:
    explicit Stream(std::unique_ptr<Session> session) : session_(std::move(session)) {}

    // Errors from the socket come back as they are; a failure of the session
    // itself as protocol_error, with failure() telling why.
    asio::awaitable<boost::system::error_code> handshake(asio::ip::tcp::socket& socket);
    // The type of the socket's own read, so that a caller can await either.
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::ip::tcp::socket& socket,
                                                                                  asio::mutable_buffer buffer);
    asio::awaitable<boost::system::error_code> write(asio::ip::tcp::socket& socket,
                                                     std::array<asio::const_buffer, 2> buffers);
    // Bytes the peer sent before the session was set up (after a proxy's answer).
    void put_input(const void* data, std::size_t size);

    bool failed() const { return failed_; }
    // "untrusted certificate for remote.test", with the library's words as the cause.
    plovik::Error failure(const std::string& host) const;

private:
    template <class Op>
    asio::awaitable<boost::system::error_code> perform(asio::ip::tcp::socket& socket, Op op, std::size_t& bytes);
    asio::awaitable<boost::system::error_code> flush(asio::ip::tcp::socket& socket);

    std::unique_ptr<Session> session_;
    std::vector<char> input_;  // read from the socket, not yet taken by the session
    std::array<char, 17 * 1024> output_{};
    bool failed_ = false;
};

}  // namespace kv_client::tls
