// Proxies from the environment, end to end, in a private network namespace
// (netns.h).
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kv-client/kv_client.h"
#include "tests/fakes/forward_proxy.h"
#include "tests/fakes/recording_server.h"
#include "tests/kv-client/netns.h"
#include "tests/support/support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::ForwardProxy;
using fakes::RecordingServer;
using kv_client::KvClient;

using netns_test::kRemote;
using netns_test::sample_event;

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        netns_test::clear_proxy_environment();
    }

    plovik::Status heartbeat(const std::string& host, std::uint16_t port) {
        auto made = KvClient::new_with_api_key(io_.get_executor(), host, port, "plovik", std::nullopt);
        if (!made) return plovik::fail(made.error());
        return test_support::run_on(io_, (*made)->heartbeat("b", sample_event(), 2));
    }

    std::string proxy_url(const std::string& userinfo = "") const {
        return "http://" + userinfo + "127.0.0.1:" + std::to_string(proxy_.port());
    }

    test_support::TempDir cache_;
    asio::io_context io_;
    RecordingServer remote_{{.port = 0, .listen = true, .address = kRemote}};
    RecordingServer local_;
    ForwardProxy proxy_;
};

TEST_F(ProxyTest, RemoteServerIsReachedThroughTheProxy) {
    for (const char* variable : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        test_support::ScopedEnv env{{variable, proxy_url("alice:s%40id@")}};
        const std::size_t before = proxy_.seen().size();
        const std::string origin = std::string("http://") + kRemote + ":" + std::to_string(remote_.port());
        for (const std::string& host : {std::string(kRemote), std::string("remote.test")}) {
            SCOPED_TRACE(host);
            const auto sent = heartbeat(host, remote_.port());
            ASSERT_TRUE(sent) << sent.error().full_text();
        }
        const auto seen = proxy_.seen();
        ASSERT_EQ(seen.size(), before + 2);
        EXPECT_EQ(seen[before].request_line, "POST " + origin + "/api/0/buckets/b/heartbeat?pulsetime=2 HTTP/1.1");
        EXPECT_EQ(seen[before + 1].request_line,
                  "POST http://remote.test:" + std::to_string(remote_.port()) +
                      "/api/0/buckets/b/heartbeat?pulsetime=2 HTTP/1.1");
        EXPECT_EQ(seen[before].proxy_authorization, "Basic YWxpY2U6c0BpZA==");
    }
    // The server got them from the proxy, in origin form, without the
    // proxy's credentials.
    const auto requests = remote_.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].target, "/api/0/buckets/b/heartbeat?pulsetime=2");
    EXPECT_EQ(requests[0].header("host"), std::string(kRemote) + ":" + std::to_string(remote_.port()));
    EXPECT_EQ(requests[1].header("host"), "remote.test:" + std::to_string(remote_.port()));
    EXPECT_EQ(requests[0].header("proxy-authorization"), std::nullopt);
}

TEST_F(ProxyTest, KeptConnectionToTheProxyIsReused) {
    test_support::ScopedEnv env{{"HTTP_PROXY", proxy_url()}};
    auto made = KvClient::new_with_api_key(io_.get_executor(), kRemote, remote_.port(), "plovik", std::nullopt);
    ASSERT_TRUE(made);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(test_support::run_on(io_, (*made)->heartbeat("b", sample_event(), 2)));
    const auto seen = proxy_.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].connection_id, seen[2].connection_id);
    EXPECT_EQ(seen[0].proxy_authorization, "");
}

TEST_F(ProxyTest, NoProxyNamesGoDirect) {
    for (const std::string& list : {std::string(kRemote), std::string("other.test, .test"), std::string("*")}) {
        SCOPED_TRACE(list);
        test_support::ScopedEnv env{{"HTTP_PROXY", proxy_url()}, {"NO_PROXY", list}};
        const std::string host = list == kRemote ? kRemote : "remote.test";
        ASSERT_TRUE(heartbeat(host, remote_.port()));
    }
    EXPECT_EQ(remote_.requests().size(), 3u);
    EXPECT_TRUE(proxy_.seen().empty());
}

TEST_F(ProxyTest, LoopbackServersNeverGoThroughAProxy) {
    // A desktop-wide proxy must not take the heartbeats of a local server,
    // whatever names it: an address, localhost, or a name that stands only
    // for loopback addresses.
    RecordingServer loop_9({.port = 0, .listen = true, .address = "127.0.0.9"});
    test_support::ScopedEnv env{{"HTTP_PROXY", proxy_url()}, {"ALL_PROXY", proxy_url()}};
    ASSERT_TRUE(heartbeat("127.0.0.1", local_.port()));
    ASSERT_TRUE(heartbeat("localhost", local_.port()));
    ASSERT_TRUE(heartbeat("loop.test", loop_9.port()));
    EXPECT_EQ(local_.requests().size(), 2u);
    EXPECT_EQ(loop_9.requests().size(), 1u);
    EXPECT_TRUE(proxy_.seen().empty());
}

TEST_F(ProxyTest, UnreachableProxyIsATransportError) {
    const int port = test_support::free_tcp_port();
    test_support::ScopedEnv env{{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(port)}};
    const auto sent = heartbeat(kRemote, remote_.port());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().full_text(), std::string("error sending request for url (http://") + kRemote + ":" +
                                            std::to_string(remote_.port()) +
                                            "/api/0/buckets/b/heartbeat?pulsetime=2): tcp connect error: "
                                            "Connection refused");
    EXPECT_TRUE(remote_.requests().empty());
}

TEST_F(ProxyTest, SocksProxyStopsTheStart) {
    test_support::ScopedEnv env{{"ALL_PROXY", "socks5h://127.0.0.1:1080"}};
    auto made = KvClient::new_with_api_key(io_.get_executor(), kRemote, remote_.port(), "plovik", std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().full_text(),
              "Unusable proxy in ALL_PROXY: socks5h:// proxies are not supported, only http://");
}

}  // namespace
