#pragma once

// The boundary between the agent and its TLS module. The module holds
// OpenSSL and is loaded only when the server is reached over HTTPS, so plain
// HTTP runs never map the library. Nothing of Asio or OpenSSL crosses it: the
// module turns bytes into TLS records and back, and the agent moves them.

#include <cstddef>
#include <memory>
#include <string>

namespace kv_client::tls {

// What a step of the session needs before it can go on.
enum class Want {
    nothing,           // done
    output,            // done; send what get_output gives
    output_and_retry,  // send what get_output gives, then repeat the step
    input_and_retry,   // send what get_output gives, read from the peer into put_input, then repeat
    failed,            // see error()
};

struct Step {
    Want want = Want::failed;
    std::size_t bytes = 0;  // moved by read or write
};

// Why a session failed, for the user: the kind names the cause the way the
// agent's other transport errors do.
struct Failure {
    // "untrusted certificate", "certificate name mismatch", "expired certificate",
    // "certificate not yet valid", "tls handshake error", "tls error"
    std::string kind;
    std::string detail;  // the library's own words
};

class Session {
public:
    virtual ~Session() = default;
    virtual Step handshake() = 0;
    virtual Step read(void* data, std::size_t size) = 0;
    virtual Step write(const void* data, std::size_t size) = 0;
    // Records to send; returns how many bytes were copied.
    virtual std::size_t get_output(void* data, std::size_t size) = 0;
    // Records from the peer; returns how many bytes were taken.
    virtual std::size_t put_input(const void* data, std::size_t size) = 0;
    // Whether the peer closed the session with a closing alert.
    virtual bool closed_by_peer() const = 0;
    virtual Failure failure() const = 0;
};

class Context {
public:
    virtual ~Context() = default;
    // A client session for the server's name (sent as SNI and checked
    // against its certificate).
    virtual std::unique_ptr<Session> session(const std::string& host) = 0;
};

// The module's one entry point. ca_file: empty for the system's trust store.
// On failure returns null and sets *error.
using MakeContext = Context* (*)(const char* ca_file, std::string* error);
inline constexpr const char* make_context_symbol = "plovik_tls_make_context";

}  // namespace kv_client::tls
