#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/threaded_listener.h"

namespace fakes {

// Certificates made for a test with Debian's openssl command: one CA and the
// server certificates it signs, under dir.
class TestCa {
public:
    TestCa(std::filesystem::path dir, std::string name);
    const std::filesystem::path& certificate() const { return ca_; }
    struct Issued {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };
    // names: "DNS:remote.test", "IP:10.1.2.3"; expired: its validity ended yesterday.
    Issued issue(const std::string& file_stem, const std::vector<std::string>& names, bool expired = false) const;

private:
    std::filesystem::path dir_;
    std::filesystem::path ca_;
    std::filesystem::path ca_key_;
};

// An HTTPS front end, as a server behind one has: TLS on address:port,
// each connection relayed in the clear to a plain server on 127.0.0.1.
// One thread per connection; blocking OpenSSL.
class TlsFront {
public:
    TlsFront(std::string address, std::uint16_t backend_port, TestCa::Issued certificate);
    ~TlsFront();  // stops
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    std::uint16_t port() const { return port_; }
    // Closes the listener and every connection, as a server going down does.
    void stop();
    // Listens again on the same port, with this certificate; tls_1_1_only:
    // speaks nothing newer than TLS 1.1.
    void start(TestCa::Issued certificate, bool tls_1_1_only = false);
    // The server names clients sent (SNI), one entry per handshake; "" for none.
    std::vector<std::string> server_names() const;
    int handshakes() const;

private:
    void serve(int client);

    std::string address_;
    std::uint16_t backend_port_;
    std::uint16_t port_ = 0;
    void* context_ = nullptr;  // SSL_CTX
    mutable std::mutex mutex_;
    std::vector<std::string> server_names_;
    ThreadedListener listener_;  // last: its threads end before the rest goes
};

}  // namespace fakes
