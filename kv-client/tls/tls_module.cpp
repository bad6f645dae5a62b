// Asio's TLS engine on OpenSSL, behind the module boundary of tls_module.h.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <exception>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/detail/engine.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "kv-client/tls_module.h"

namespace kv_client::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using engine = ssl::detail::engine;

Want want_of(engine::want want) {
    switch (want) {
    case engine::want_input_and_retry: return Want::input_and_retry;
    case engine::want_output_and_retry: return Want::output_and_retry;
    case engine::want_output: return Want::output;
    case engine::want_nothing: return Want::nothing;
    }
    return Want::failed;
}

class EngineSession final : public Session {
public:
    EngineSession(SSL_CTX* context, const std::string& host) : engine_(context) {
        SSL* ssl = engine_.native_handle();
        // A name goes out as SNI and is checked against the certificate's
        // names; an address is checked against its addresses.
        const std::string bare = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
        boost::system::error_code ec;
        asio::ip::make_address(bare, ec);
        if (ec) {
            SSL_set_tlsext_host_name(ssl, bare.c_str());
            SSL_set1_host(ssl, bare.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str());
        }
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    }

    Step handshake() override { return step([&](auto& ec, std::size_t&) { return engine_.handshake(ssl::stream_base::client, ec); }); }
    Step read(void* data, std::size_t size) override {
        return step([&](auto& ec, std::size_t& n) { return engine_.read(asio::buffer(data, size), ec, n); });
    }
    Step write(const void* data, std::size_t size) override {
        return step([&](auto& ec, std::size_t& n) { return engine_.write(asio::buffer(data, size), ec, n); });
    }
    std::size_t get_output(void* data, std::size_t size) override {
        return engine_.get_output(asio::buffer(data, size)).size();
    }
    std::size_t put_input(const void* data, std::size_t size) override {
        return size - engine_.put_input(asio::buffer(data, size)).size();
    }
    bool closed_by_peer() const override { return closed_; }
    Failure failure() const override { return failure_; }

private:
    template <class Op>
    Step step(Op op) {
        boost::system::error_code ec;
        std::size_t n = 0;
        const engine::want want = op(ec, n);
        if (!ec) return Step{want_of(want), n};
        if (ec == asio::error::eof) closed_ = true;
        failure_ = describe(ec);
        return Step{Want::failed, n};
    }

    Failure describe(const boost::system::error_code& ec) {
        const long verified = SSL_get_verify_result(engine_.native_handle());
        if (verified != X509_V_OK) {
            const std::string detail = X509_verify_cert_error_string(verified);
            switch (verified) {
            case X509_V_ERR_CERT_HAS_EXPIRED: return {"expired certificate", detail};
            case X509_V_ERR_CERT_NOT_YET_VALID: return {"certificate not yet valid", detail};
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH: return {"certificate name mismatch", detail};
            default: return {"untrusted certificate", detail};
            }
        }
        if (ec == asio::error::eof) return {"tls error", "closed by the server"};
        std::string detail = ec.message();
        if (ec.category() == asio::error::get_ssl_category()) {
            if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) detail = reason;
        }
        return {SSL_is_init_finished(engine_.native_handle()) ? "tls error" : "tls handshake error", detail};
    }

    engine engine_;
    Failure failure_;
    bool closed_ = false;
};

class EngineContext final : public Context {
public:
    explicit EngineContext(ssl::context context) : context_(std::move(context)) {}
    std::unique_ptr<Session> session(const std::string& host) override {
        try {
            return std::make_unique<EngineSession>(context_.native_handle(), host);
        } catch (const std::exception&) {
            return nullptr;
        }
    }

private:
    ssl::context context_;
};

}  // namespace
}  // namespace kv_client::tls

extern "C" __attribute__((visibility("default"))) kv_client::tls::Context* plovik_tls_make_context(
    const char* ca_file, std::string* error) {
    namespace ssl = boost::asio::ssl;
    try {
        ssl::context context(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
        if (ca_file != nullptr && *ca_file != '\0') {
            boost::system::error_code ec;
            context.load_verify_file(ca_file, ec);
            if (ec) {
                *error = "cannot read the CA file " + std::string(ca_file) + ": " + ec.message();
                return nullptr;
            }
        } else {
            context.set_default_verify_paths();
        }
        return new kv_client::tls::EngineContext(std::move(context));
    } catch (const std::exception& e) {
        *error = e.what();
        return nullptr;
    }
}
