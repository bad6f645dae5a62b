#include "kv-client/kv_client.h"

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/fakes/recording_server.h"
#include "tests/support/support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using fakes::RecordingServer;
using fakes::ReplyMode;
using kv_client::KvClient;

kv_models::Event sample_event() {
    kv_models::Event event;
    event.timestamp = kv_models::Timestamp(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 9h + 30min +
                      123ms;
    event.duration = 180s + 1ms;
    event.data["title"] = "~";
    event.data["app"] = "foot";
    return event;
}

int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class KvClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lock goes to a scratch cache; proxies of the machine must not
        // stand between the client and the loopback server.
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    }

    std::unique_ptr<KvClient> client(std::uint16_t port, std::optional<std::string> key = std::nullopt) {
        auto made = KvClient::new_with_api_key(io_.get_executor(), "127.0.0.1", port, "plovik", std::move(key));
        if (!made) ADD_FAILURE() << made.error().full_text();
        return made ? std::move(*made) : nullptr;
    }

    // Runs the loop until the awaitable is done.
    template <class T>
    T run(asio::awaitable<T> task) {
        return test_support::run_on(io_, std::move(task));
    }

    plovik::Status heartbeat(KvClient& kv, std::string bucket = "kv-watcher-afk_desk") {
        return run(kv.heartbeat(std::move(bucket), sample_event(), 185));
    }

    test_support::TempDir cache_;
    asio::io_context io_;
    RecordingServer server_;
};

TEST_F(KvClientTest, SendsBucketAndHeartbeatBodiesToTheirTargets) {
    auto kv = client(server_.port());
    ASSERT_TRUE(kv);
    EXPECT_EQ(kv->base_url(), server_.url() + "/");

    ASSERT_TRUE(run(kv->create_bucket_simple("kv-watcher-afk_desk", "afkstatus")));
    ASSERT_TRUE(heartbeat(*kv));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/0/buckets/kv-watcher-afk_desk");
    EXPECT_EQ(requests[0].body, R"({"id":"kv-watcher-afk_desk","type":"afkstatus","client":"plovik","hostname":")" +
                                    kv->hostname() +
                                    R"(","created":null,"data":{},"metadata":{"start":null,"end":null},)"
                                    R"("events":null,"last_updated":null})");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/api/0/buckets/kv-watcher-afk_desk/heartbeat?pulsetime=185");
    EXPECT_EQ(requests[1].body,
              R"({"id":null,"timestamp":"2024-05-01T09:30:00.123Z","duration":180.001,)"
              R"("data":{"app":"foot","title":"~"}})");
    // The lock is named after the client, host and port.
    EXPECT_TRUE(std::filesystem::exists(cache_.path() / "korvel" / "client_locks" /
                                        ("plovik-at-127.0.0.1-on-" + std::to_string(server_.port()))));
}

TEST_F(KvClientTest, BucketNameStaysOnePathSegment) {
    auto kv = client(server_.port());
    ASSERT_TRUE(kv);
    ASSERT_TRUE(heartbeat(*kv, "a b/c?d#e%\xC3\xA9"));
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/api/0/buckets/a%20b%2Fc%3Fd%23e%25%C3%A9/heartbeat?pulsetime=185");
}

TEST_F(KvClientTest, SendsDefaultHeadersAndTheKeyOnlyWhenSet) {
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("s3cr\tet")}) {
        SCOPED_TRACE(key.value_or("(no key)"));
        RecordingServer server;
        auto kv = client(server.port(), key);
        ASSERT_TRUE(kv);
        // A body over 1 KiB must go out at once, without waiting for "100 Continue".
        kv_models::Event event = sample_event();
        event.data["title"] = std::string(4096, 'x');
        ASSERT_TRUE(run(kv->heartbeat("b", event, 2)));
        ASSERT_EQ(server.requests().size(), 1u);
        const auto request = server.requests()[0];
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_EQ(request.header("accept"), "*/*");
        EXPECT_EQ(request.header("authorization"), key ? std::optional("Bearer " + *key) : std::nullopt);
        EXPECT_EQ(request.header("expect"), std::nullopt);
        for (const char* name : {"content-type", "accept", "authorization"})
            EXPECT_LE(std::count_if(request.headers.begin(), request.headers.end(),
                                    [&](const auto& header) { return header.first == name; }),
                      1)
                << name;
        EXPECT_EQ(request.body, kv_models::to_text(event));
    }
}

TEST_F(KvClientTest, ResolvesHostNames) {
    auto made = KvClient::new_with_api_key(io_.get_executor(), "localhost", server_.port(), "plovik", std::nullopt);
    ASSERT_TRUE(made) << made.error().full_text();
    EXPECT_TRUE(heartbeat(**made));
    EXPECT_TRUE(server_.wait_for_requests(1, 0ms));
}

TEST_F(KvClientTest, RejectsBadAddressesAndKeys) {
    struct Case {
        std::string host;
        std::optional<std::string> key;
        std::optional<std::string> base_url;  // nullopt: construction fails
    };
    const std::uint16_t port = server_.port();
    const std::string p = std::to_string(port);
    const Case cases[] = {
        {"localhost", std::nullopt, "http://localhost:" + p + "/"},
        {"[::1]", std::nullopt, "http://[::1]:" + p + "/"},
        {"::1", std::nullopt, std::nullopt},
        {"a/b", std::nullopt, std::nullopt},
        {"user@host", std::nullopt, std::nullopt},
        {"a b", std::nullopt, std::nullopt},
        {"127.0.0.2", "line\nbreak", std::nullopt},
        {"127.0.0.3", "carriage\rreturn", std::nullopt},
        {"127.0.0.4", std::string("nul\0", 4), std::nullopt},
        {"127.0.0.5", "del\x7f", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto made = KvClient::new_with_api_key(io_.get_executor(), c.host, port, "plovik", c.key);
        ASSERT_EQ(made.has_value(), c.base_url.has_value()) << (made ? "" : made.error().full_text());
        if (made) {
            EXPECT_EQ((*made)->base_url(), *c.base_url);
        }
    }
}

TEST_F(KvClientTest, KeepsTheConnectionForTheNextRequest) {
    auto kv = client(server_.port());
    ASSERT_TRUE(kv);
    ASSERT_TRUE(heartbeat(*kv));
    ASSERT_TRUE(heartbeat(*kv));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
    EXPECT_EQ(server_.connections_accepted(), 1);
}

// Two of one bucket at the same time (as when a pause ends the current event
// while the window's heartbeat waits): each goes out with its own body.
TEST_F(KvClientTest, RequestsInFlightTogetherBothComplete) {
    server_.set_delay(200ms);
    auto kv = client(server_.port());
    ASSERT_TRUE(kv);
    kv_models::Event one = sample_event(), two = sample_event();
    one.data["title"] = "the first of the two, the longer";
    two.data["title"] = "second";
    const std::string bucket = "b";
    const auto [first, second] = run([&]() -> asio::awaitable<std::tuple<plovik::Status, plovik::Status>> {
        co_return co_await (kv->heartbeat(bucket, one, 2) && kv->heartbeat(bucket, two, 185));
    }());
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection_id, requests[1].connection_id);
    std::set<std::pair<std::string, std::string>> sent, expected{
        {"/api/0/buckets/b/heartbeat?pulsetime=2", kv_models::to_text(one)},
        {"/api/0/buckets/b/heartbeat?pulsetime=185", kv_models::to_text(two)}};
    for (const auto& request : requests) sent.emplace(request.target, request.body);
    EXPECT_EQ(sent, expected);
}

// A bucket's request is written over the one before it: what goes out is
// still each heartbeat's own target and body.
TEST_F(KvClientTest, EachHeartbeatOfABucketCarriesItsOwnTargetAndBody) {
    auto kv = client(server_.port());
    ASSERT_TRUE(kv);
    struct Case {
        std::string bucket;
        double pulsetime;
        std::string title;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"b", 185, "a title long enough to leave bytes behind", "/api/0/buckets/b/heartbeat?pulsetime=185"},
        {"b", 185, "short", "/api/0/buckets/b/heartbeat?pulsetime=185"},
        {"c", 2, "another bucket between", "/api/0/buckets/c/heartbeat?pulsetime=2"},
        {"b", 0, "a fresh event", "/api/0/buckets/b/heartbeat?pulsetime=0"},
        {"b", 2.5, "and back", "/api/0/buckets/b/heartbeat?pulsetime=2.5"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.title);
        kv_models::Event event = sample_event();
        event.data["title"] = c.title;
        ASSERT_TRUE(run(kv->heartbeat(c.bucket, event, c.pulsetime)));
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), i + 1);
        EXPECT_EQ(requests[i].target, c.target);
        EXPECT_EQ(requests[i].body, kv_models::to_text(event));
    }
}

TEST_F(KvClientTest, RefusedConnectionNamesTheUrlAndTheCause) {
    RecordingServer down({.port = 0, .listen = false});
    auto kv = client(down.port());
    ASSERT_TRUE(kv);
    const auto result = run(kv->heartbeat("b", sample_event(), 2));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "error sending request for url (" + down.url() +
                                              "/api/0/buckets/b/heartbeat?pulsetime=2): tcp connect error: "
                                              "Connection refused");

    // The same client works once the server is up.
    down.start();
    EXPECT_TRUE(run(kv->heartbeat("b", sample_event(), 2)));
}

TEST_F(KvClientTest, ReachesTheServerAgainAfterItRestarts) {
    auto kv = client(server_.port());
    ASSERT_TRUE(kv);
    ASSERT_TRUE(heartbeat(*kv));
    // The kept connection is dead now; the next request must not hang on it.
    server_.stop();
    const auto down = heartbeat(*kv);
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().full_text().ends_with(": tcp connect error: Connection refused"));

    server_.start_after(100ms);
    EXPECT_TRUE(test_support::wait_until([&] { return heartbeat(*kv).has_value(); }));
    EXPECT_EQ(server_.connections_accepted(), 2);
}

TEST_F(KvClientTest, BrokenConnectionFailsOnlyBeforeTheHeadIsIn) {
    auto kv = client(server_.port());
    ASSERT_TRUE(kv);
    // Broken inside the head: an error naming the URL, with the cause.
    server_.set_mode(ReplyMode::CloseMidAnswer);
    const auto broken = heartbeat(*kv);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().full_text().starts_with(
        "error sending request for url (" + server_.url() + "/api/0/buckets/kv-watcher-afk_desk/heartbeat"))
        << broken.error().full_text();
    EXPECT_NE(broken.error().cause(), nullptr);
    // Broken inside the body: the server has answered, so the request is sent.
    server_.set_mode(ReplyMode::CloseMidBody);
    EXPECT_TRUE(heartbeat(*kv));
    server_.set_status(500);
    EXPECT_FALSE(heartbeat(*kv));
}

TEST_F(KvClientTest, StatusDecidesSuccess) {
    struct Case {
        bool bucket;
        int status;
        std::string error;  // empty: success
    };
    const std::string bucket_url = server_.url() + "/api/0/buckets/b";
    const std::string heartbeat_url = bucket_url + "/heartbeat?pulsetime=185";
    const Case cases[] = {
        {false, 200, ""},
        {false, 204, ""},
        {false, 404, "server answered 404 Not Found for url (" + heartbeat_url + ")"},
        {false, 500, "server answered 500 Internal Server Error for url (" + heartbeat_url + ")"},
        {true, 200, ""},
        {true, 304, ""},
        {true, 401, "server answered 401 Unauthorized for url (" + bucket_url + ")"},
        {true, 500, "server answered 500 Internal Server Error for url (" + bucket_url + ")"},
    };
    auto kv = client(server_.port());
    ASSERT_TRUE(kv);
    for (const Case& c : cases) {
        SCOPED_TRACE((c.bucket ? "bucket " : "heartbeat ") + std::to_string(c.status));
        server_.set_status(c.status);
        const auto result = c.bucket ? run(kv->create_bucket_simple("b", "afkstatus")) : heartbeat(*kv, "b");
        EXPECT_EQ(result ? "" : result.error().full_text(), c.error);
    }
}

TEST_F(KvClientTest, CancelledRequestLeavesNothingBehind) {
    server_.set_mode(ReplyMode::NeverAnswer);
    auto kv = client(server_.port());
    ASSERT_TRUE(kv);
    const int descriptors = open_descriptors();

    // Cancel once the server holds the request, as a time limit with || does.
    const auto outcome = run([&]() -> asio::awaitable<std::variant<plovik::Status, std::monostate>> {
        auto server_has_it = [&]() -> asio::awaitable<void> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            while (server_.requests().empty()) {
                tick.expires_after(5ms);
                co_await tick.async_wait(asio::use_awaitable);
            }
        };
        co_return co_await (kv->heartbeat("b", sample_event(), 2) || server_has_it());
    }());
    EXPECT_EQ(outcome.index(), 1u);

    // The connection went with the request.
    EXPECT_TRUE(test_support::wait_until([&] { return server_.open_connections() == 0; }));
    EXPECT_EQ(open_descriptors(), descriptors);

    server_.set_mode(ReplyMode::Answer);
    EXPECT_TRUE(heartbeat(*kv));
    EXPECT_EQ(server_.connections_accepted(), 2);
}

// Which failures send a request again on a new connection: a kept
// connection that the server closed without answering (it was closing it as
// idle) does; a cancelled request does not.
TEST_F(KvClientTest, OnlyAKeptConnectionClosedUnansweredSendsTheRequestAgain) {
    auto kv = client(server_.port());
    ASSERT_TRUE(kv);
    ASSERT_TRUE(heartbeat(*kv, "first"));  // the connection is kept now

    server_.set_mode(ReplyMode::CloseOnce);
    EXPECT_TRUE(heartbeat(*kv, "closed"));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, requests[2].target);
    EXPECT_EQ(requests[1].body, requests[2].body);
    EXPECT_NE(requests[1].connection_id, requests[2].connection_id);

    server_.set_mode(ReplyMode::NeverAnswer);
    const auto outcome = run([&]() -> asio::awaitable<std::variant<plovik::Status, std::monostate>> {
        auto server_has_it = [&]() -> asio::awaitable<void> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            while (server_.requests().size() < 4) {
                tick.expires_after(5ms);
                co_await tick.async_wait(asio::use_awaitable);
            }
        };
        co_return co_await (kv->heartbeat("cancelled", sample_event(), 185) || server_has_it());
    }());
    EXPECT_EQ(outcome.index(), 1u);
    server_.set_mode(ReplyMode::Answer);
    EXPECT_TRUE(heartbeat(*kv, "next"));
    requests = server_.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.target.find("/cancelled/") != std::string::npos; }),
              1);
    EXPECT_NE(requests[4].target.find("/next/"), std::string::npos);
}

// The answer's details that the delivery's rules read.
TEST_F(KvClientTest, AnswersCarryWhereTheyRedirectAndHowLongToWait) {
    auto kv = client(server_.port());
    ASSERT_TRUE(kv);
    auto http_date = [](std::chrono::system_clock::time_point at) {
        const std::time_t t = std::chrono::system_clock::to_time_t(at);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(text);
    };
    const std::string url = server_.url() + "/api/0/buckets/b/heartbeat?pulsetime=185";
    struct Case {
        std::string head;
        std::string text;  // the error's text after the URL
    };
    const auto now = std::chrono::system_clock::now();
    const Case cases[] = {
        {"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://elsewhere.test/x\r\n", ": redirected to http://elsewhere.test/x"},
        {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\n", ": retry after 120 s"},
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: " + http_date(now + 3600s) + "\r\n", ": retry after 3"},
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: " + http_date(now - 3600s) + "\r\n", ": retry after 0 s"},
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: soon\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        server_.set_mode(ReplyMode::Raw);
        server_.set_raw_answer(c.head + "content-length: 0\r\n\r\n", false);
        const auto result = heartbeat(*kv, "b");
        ASSERT_FALSE(result);
        const std::string text = result.error().full_text();
        const auto at = text.find(" for url (" + url + ")");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_TRUE(text.substr(at + url.size() + 11).starts_with(c.text)) << text;
        if (c.text.empty()) {
            EXPECT_EQ(text.substr(at + url.size() + 11), "");
        }
    }
}

TEST_F(KvClientTest, LoopTornDownWithARequestInFlightClosesItsConnection) {
    server_.set_mode(ReplyMode::NeverAnswer);
    {
        // As at program end: the client goes first, then the loop destroys the
        // frame of the request that is still waiting.
        const std::string bucket = "b";
        const kv_models::Event event = sample_event();
        asio::io_context io;
        auto made = KvClient::new_with_api_key(io.get_executor(), "127.0.0.1", server_.port(), "plovik", std::nullopt);
        ASSERT_TRUE(made);
        asio::co_spawn(io, (*made)->heartbeat(bucket, event, 2), asio::detached);
        ASSERT_TRUE(test_support::wait_until([&] {
            io.poll();
            return !server_.requests().empty();
        }));
        made->reset();
        io.poll();
    }
    EXPECT_TRUE(test_support::wait_until([&] { return server_.open_connections() == 0; }));
}

TEST(PulsetimeText, IsTheShortestPlainDecimal) {
    const std::pair<double, std::string> cases[] = {
        {185, "185"}, {2, "2"}, {0, "0"}, {0.5, "0.5"}, {2.25, "2.25"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"},
        {1.5e-7, "0.00000015"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(kv_client::pulsetime_text(value), text);
}

}  // namespace
