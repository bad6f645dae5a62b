// HTTPS to a server on "another machine": a TLS front end on the remote
// address of a private network namespace (netns.h), with certificates made
// by the test. The
// system's trust store is the test's own (SSL_CERT_FILE, SSL_CERT_DIR), so
// nothing installed on the machine is trusted or consulted.
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kv-client/kv_client.h"
#include "tests/fakes/forward_proxy.h"
#include "tests/fakes/recording_server.h"
#include "tests/fakes/tls_front.h"
#include "tests/kv-client/netns.h"
#include "tests/support/support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::ForwardProxy;
using fakes::RecordingServer;
using fakes::TestCa;
using fakes::TlsFront;
using kv_client::KvClient;

using netns_test::kRemote;
using netns_test::sample_event;

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        netns_test::clear_proxy_environment();
        ::setenv("SSL_CERT_FILE", system_ca_.certificate().c_str(), 1);
        std::filesystem::create_directories(dir_.path() / "no-certs");
        ::setenv("SSL_CERT_DIR", (dir_.path() / "no-certs").c_str(), 1);
    }

    std::unique_ptr<KvClient> client(const std::string& host, std::string ca_file = "",
                                     std::optional<std::string> key = std::nullopt) {
        auto made = KvClient::new_with_api_key(io_.get_executor(), host, front_.port(), "plovik", std::move(key),
                                               kv_client::tls::Settings{std::move(ca_file)});
        if (!made) ADD_FAILURE() << made.error().full_text();
        return made ? std::move(*made) : nullptr;
    }

    plovik::Status heartbeat(KvClient& kv) { return test_support::run_on(io_, kv.heartbeat("b", sample_event(), 2)); }

    std::string heartbeat_url(const std::string& host) const {
        return "https://" + host + ":" + std::to_string(front_.port()) + "/api/0/buckets/b/heartbeat?pulsetime=2";
    }

    test_support::TempDir cache_;
    test_support::TempDir dir_;
    TestCa system_ca_{dir_.path(), "system-ca"};
    TestCa private_ca_{dir_.path(), "private-ca"};
    TestCa::Issued good_ = system_ca_.issue("good", {"DNS:remote.test", "IP:10.1.2.3"});
    asio::io_context io_;
    RecordingServer backend_;
    TlsFront front_{kRemote, backend_.port(), good_};
};

// A plain request to a server that speaks only TLS: the error says what
// would mend it, once.
TEST_F(TlsTest, PlainHttpToAnHttpsServerHintsAtHttps) {
    auto kv = KvClient::new_with_api_key(io_.get_executor(), kRemote, front_.port(), "plovik", std::nullopt);
    ASSERT_TRUE(kv) << kv.error().full_text();
    const auto sent = heartbeat(**kv);
    ASSERT_FALSE(sent);
    const std::string text = sent.error().full_text();
    EXPECT_EQ(test_support::occurrences(text, "the server may expect HTTPS (https = true)"), 1u) << text;
}

TEST_F(TlsTest, TrustedCertificateCarriesTheRequestsByteForByte) {
    for (const std::string host : {"remote.test", kRemote}) {
        SCOPED_TRACE(host);
        auto kv = client(host, "", "k3y");
        ASSERT_TRUE(kv);
        EXPECT_EQ(kv->base_url(), "https://" + host + ":" + std::to_string(front_.port()) + "/");
        const auto sent = heartbeat(*kv);
        ASSERT_TRUE(sent) << sent.error().full_text();
    }
    const auto requests = backend_.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string authority = "remote.test:" + std::to_string(front_.port());
    EXPECT_EQ(requests[0].head, "POST /api/0/buckets/b/heartbeat?pulsetime=2 HTTP/1.1\r\nhost: " + authority +
                                    "\r\ncontent-type: application/json\r\naccept: */*\r\nauthorization: Bearer "
                                    "k3y\r\ncontent-length: " +
                                    std::to_string(requests[0].body.size()) + "\r\n\r\n");
    EXPECT_EQ(requests[0].body,
              R"({"id":null,"timestamp":"2024-05-01T00:00:00Z","duration":0.0,"data":{"app":"foot","title":"~"}})");
    // The name goes out as SNI; an address never does.
    EXPECT_EQ(front_.server_names(), (std::vector<std::string>{"remote.test", ""}));
}

TEST_F(TlsTest, BadCertificatesFailNamingTheCauseAndTheHost) {
    struct Case {
        std::string name;
        TestCa::Issued certificate;
        std::string ca_file;
        std::string cause;  // empty: sent
        bool tls_1_1_only = false;
    };
    const Case cases[] = {
        {"untrusted", private_ca_.issue("untrusted", {"DNS:remote.test"}), "",
         "untrusted certificate for remote.test: unable to get local issuer certificate"},
        {"wrong name", system_ca_.issue("other", {"DNS:other.test", "IP:10.1.2.3"}), "",
         "certificate name mismatch for remote.test: hostname mismatch"},
        {"expired", system_ca_.issue("expired", {"DNS:remote.test"}, true), "",
         "expired certificate for remote.test: certificate has expired"},
        {"private CA from the setting", private_ca_.issue("private", {"DNS:remote.test"}),
         private_ca_.certificate().string(), ""},
        // The CA file stands in for the trust store, not beside it.
        {"system CA beside a CA file", good_, private_ca_.certificate().string(),
         "untrusted certificate for remote.test: unable to get local issuer certificate"},
        {"TLS 1.1 at most", good_, "", "tls handshake error for remote.test: tlsv1 alert protocol version", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        front_.start(c.certificate, c.tls_1_1_only);
        const std::size_t before = backend_.requests().size();
        auto kv = client("remote.test", c.ca_file);
        ASSERT_TRUE(kv);
        const auto sent = heartbeat(*kv);
        if (c.cause.empty()) {
            EXPECT_TRUE(sent) << sent.error().full_text();
            EXPECT_EQ(backend_.requests().size(), before + 1);
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().full_text(), "error sending request for url (" + heartbeat_url("remote.test") +
                                                    "): " + c.cause);
            EXPECT_EQ(backend_.requests().size(), before);
        }
    }
}

TEST_F(TlsTest, UnreadableCaFileStopsTheStart) {
    auto made = KvClient::new_with_api_key(io_.get_executor(), "remote.test", front_.port(), "plovik", std::nullopt,
                                           kv_client::tls::Settings{(dir_.path() / "missing.pem").string()});
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().full_text().starts_with("Cannot set up TLS: cannot read the CA file " +
                                                     (dir_.path() / "missing.pem").string()))
        << made.error().full_text();
}

TEST_F(TlsTest, KeptConnectionSurvivesAServerRestart) {
    auto kv = client("remote.test");
    ASSERT_TRUE(kv);
    ASSERT_TRUE(heartbeat(*kv));
    ASSERT_TRUE(heartbeat(*kv));
    EXPECT_EQ(front_.handshakes(), 1);
    front_.stop();
    front_.start(good_);
    const auto sent = heartbeat(*kv);
    ASSERT_TRUE(sent) << sent.error().full_text();
    EXPECT_EQ(front_.handshakes(), 2);
    EXPECT_EQ(backend_.requests().size(), 3u);
}

TEST_F(TlsTest, HttpsProxyTunnelsAndKeepsItsCredentials) {
    ForwardProxy proxy;
    const std::string proxy_url = "http://alice:s%40id@127.0.0.1:" + std::to_string(proxy.port());
    // HTTP_PROXY is for plain HTTP only.
    {
        test_support::ScopedEnv env{{"HTTP_PROXY", proxy_url}};
        auto kv = client("remote.test");
        ASSERT_TRUE(kv);
        ASSERT_TRUE(heartbeat(*kv));
        EXPECT_TRUE(proxy.seen().empty());
    }
    for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        test_support::ScopedEnv env{{variable, proxy_url}};
        const std::size_t before = proxy.seen().size();
        auto kv = client("remote.test");
        ASSERT_TRUE(kv);
        for (int i = 0; i < 2; ++i) {
            const auto sent = heartbeat(*kv);
            ASSERT_TRUE(sent) << sent.error().full_text();
        }
        // One tunnel for both requests.
        const auto seen = proxy.seen();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen[before].request_line, "CONNECT remote.test:" + std::to_string(front_.port()) + " HTTP/1.1");
        EXPECT_EQ(seen[before].proxy_authorization, "Basic YWxpY2U6c0BpZA==");
    }
    {
        test_support::ScopedEnv env{{"HTTPS_PROXY", proxy_url}, {"NO_PROXY", ".test"}};
        const std::size_t before = proxy.seen().size();
        auto kv = client("remote.test");
        ASSERT_TRUE(kv);
        ASSERT_TRUE(heartbeat(*kv));
        EXPECT_EQ(proxy.seen().size(), before);
    }
    const auto requests = backend_.requests();
    ASSERT_EQ(requests.size(), 8u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/api/0/buckets/b/heartbeat?pulsetime=2");
        EXPECT_EQ(request.header("proxy-authorization"), std::nullopt);
    }
}

TEST_F(TlsTest, ProxyRefusingTheTunnelIsATransportError) {
    ForwardProxy proxy;
    // The proxy cannot reach this port: it answers 502.
    const int closed = test_support::free_tcp_port();
    test_support::ScopedEnv env{{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}};
    auto made = KvClient::new_with_api_key(io_.get_executor(), "remote.test", static_cast<std::uint16_t>(closed),
                                           "plovik", std::nullopt, kv_client::tls::Settings{});
    ASSERT_TRUE(made);
    const auto sent = test_support::run_on(io_, (*made)->heartbeat("b", sample_event(), 2));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().full_text(), "error sending request for url (https://remote.test:" +
                                            std::to_string(closed) +
                                            "/api/0/buckets/b/heartbeat?pulsetime=2): proxy tunnel error: proxy "
                                            "answered 502 Bad Gateway");
}

}  // namespace
