// The HTTP side of the server client: the bytes on the wire, kept-alive
// connections, and what a misbehaving server gets.
#include <cstdlib>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kv-client/http_connection.h"
#include "kv-client/kv_client.h"
#include "kv-client/url.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::RecordingServer;
using fakes::ReplyMode;
using kv_client::KvClient;

kv_models::Event sample_event() {
    kv_models::Event event;
    event.timestamp = kv_models::Timestamp(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 9h + 30min;
    event.data["app"] = "foot";
    event.data["title"] = "~";
    return event;
}

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
    }

    std::unique_ptr<KvClient> client(std::optional<std::string> key = std::nullopt, std::string host = "127.0.0.1") {
        auto made = KvClient::new_with_api_key(io_.get_executor(), host, server_.port(), "plovik", std::move(key));
        if (!made) ADD_FAILURE() << made.error().full_text();
        return made ? std::move(*made) : nullptr;
    }

    template <class T>
    T run(asio::awaitable<T> task, std::chrono::milliseconds timeout = 30s) {
        return test_support::run_on(io_, std::move(task), timeout);
    }

    plovik::Status heartbeat(KvClient& kv, std::chrono::milliseconds timeout = 30s) {
        return run(kv.heartbeat("b", sample_event(), 2), timeout);
    }

    std::string heartbeat_url() const { return server_.url() + "/api/0/buckets/b/heartbeat?pulsetime=2"; }

    test_support::TempDir cache_;
    asio::io_context io_;
    RecordingServer server_;
};

TEST_F(HttpTest, RequestHeadsAreLowerCaseByteForByte) {
    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("k3y")}) {
        SCOPED_TRACE(key.value_or("(no key)"));
        const std::size_t before = server_.requests().size();
        {
            auto kv = client(key);
            ASSERT_TRUE(kv);
            ASSERT_TRUE(run(kv->create_bucket_simple("b", "afkstatus")));
            ASSERT_TRUE(heartbeat(*kv));
        }
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), before + 2);
        const std::string auth = key ? "authorization: Bearer " + *key + "\r\n" : "";
        EXPECT_EQ(requests[before].head, "POST /api/0/buckets/b HTTP/1.1\r\nhost: " + host +
                                             "\r\ncontent-type: application/json\r\naccept: */*\r\n" + auth +
                                             "content-length: " + std::to_string(requests[before].body.size()) +
                                             "\r\n\r\n");
        EXPECT_EQ(requests[before + 1].head,
                  "POST /api/0/buckets/b/heartbeat?pulsetime=2 HTTP/1.1\r\nhost: " + host +
                      "\r\ncontent-type: application/json\r\naccept: */*\r\n" + auth + "content-length: " +
                      std::to_string(requests[before + 1].body.size()) + "\r\n\r\n");
        EXPECT_EQ(requests[before + 1].body,
                  R"({"id":null,"timestamp":"2024-05-01T09:30:00Z","duration":0.0,"data":{"app":"foot","title":"~"}})");
    }
}

TEST_F(HttpTest, HostIsWrittenAsTheUrlRulesWriteIt) {
    struct Case {
        std::string host;
        std::optional<std::string> written;  // nullopt: construction fails
    };
    const Case cases[] = {
        {"LocalHost", "localhost"},
        {"%6Cocalhost", "localhost"},
        {"127.1", "127.0.0.1"},
        {"0x7f.0.0.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"[0:0:0:0:0:0:0:1]", "[::1]"},
        {"[::FFFF:127.0.0.1]", "[::ffff:7f00:1]"},
        {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
        {"256.0.0.1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"a%2Fb", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1%lo]", std::nullopt},
        {"b\xC3\xBC" "cher", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto made = KvClient::new_with_api_key(io_.get_executor(), c.host, 5600, "plovik", std::nullopt);
        ASSERT_EQ(made.has_value(), c.written.has_value()) << (made ? (*made)->base_url() : made.error().full_text());
        if (made) {
            EXPECT_EQ((*made)->base_url(), "http://" + *c.written + ":5600/");
        } else {
            EXPECT_TRUE(made.error().full_text().starts_with("Invalid server URL http://" + c.host + ":5600: "));
        }
    }
    auto default_port = KvClient::new_with_api_key(io_.get_executor(), "127.0.0.1", 80, "plovik", std::nullopt);
    ASSERT_TRUE(default_port);
    EXPECT_EQ((*default_port)->base_url(), "http://127.0.0.1/");
}

TEST_F(HttpTest, ErrorsNameTheUrlAsWritten) {
    // Upper case in the host, refused: the URL in the text is the parsed one.
    RecordingServer down({.port = 0, .listen = false});
    auto made = KvClient::new_with_api_key(io_.get_executor(), "LOCALHOST", down.port(), "plovik", std::nullopt);
    ASSERT_TRUE(made);
    const auto result = run((*made)->heartbeat("b", sample_event(), 2));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "error sending request for url (http://localhost:" +
                                              std::to_string(down.port()) +
                                              "/api/0/buckets/b/heartbeat?pulsetime=2): tcp connect error: "
                                              "Connection refused");
}

TEST_F(HttpTest, InterimAnswersArePassedOver) {
    struct Case {
        int status;
        bool ok;
    };
    auto kv = client();
    ASSERT_TRUE(kv);
    server_.set_mode(ReplyMode::Interim);
    for (const Case c : {Case{200, true}, Case{500, false}, Case{204, true}}) {
        SCOPED_TRACE(c.status);
        server_.set_status(c.status);
        const auto result = heartbeat(*kv);
        EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().full_text());
        if (!c.ok) {
            EXPECT_TRUE(result.error().full_text().starts_with("server answered 500 Internal Server Error"));
        }
    }
    // Each final answer was read whole: the one connection served them all.
    EXPECT_EQ(server_.connections_accepted(), 1);
}

TEST_F(HttpTest, InterimAnswerThenADroppedConnectionIsNotSent) {
    auto kv = client();
    ASSERT_TRUE(kv);
    for (const bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "on a kept connection" : "on a new connection");
        if (reused) {
            server_.set_mode(ReplyMode::Answer);
            ASSERT_TRUE(heartbeat(*kv));
        }
        const std::size_t before = server_.requests().size();
        server_.set_mode(ReplyMode::InterimThenClose);
        const auto result = heartbeat(*kv);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().full_text(),
                  "error sending request for url (" + heartbeat_url() +
                      "): connection closed before the answer");
        // An answer had begun: the request is not sent a second time.
        EXPECT_EQ(server_.requests().size(), before + 1);
    }
}

TEST_F(HttpTest, HeadWithoutItsBodyDoesNotHoldTheRequest) {
    auto kv = client();
    ASSERT_TRUE(kv);
    server_.set_mode(ReplyMode::HeadThenStall);
    // Taken at its head: the connection is still waiting for the body that
    // its own time limit will give up on.
    EXPECT_TRUE(heartbeat(*kv));
    EXPECT_EQ(server_.open_connections(), 1);
    // The body never comes: the connection is given up.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
            io_.poll();
            return server_.open_connections() == 0;
        }));
    server_.set_mode(ReplyMode::Answer);
    EXPECT_TRUE(heartbeat(*kv));
    EXPECT_EQ(server_.connections_accepted(), 2);
}

// A request that runs out of its time limit has failed: it is not sent
// again, on this connection or a new one (only a kept connection the server
// closed before answering is).
TEST_F(HttpTest, ARequestThatTimesOutIsNotSentAgain) {
    auto origin = kv_client::url::http_origin("127.0.0.1", server_.port());
    ASSERT_TRUE(origin) << origin.error().full_text();
    auto made = kv_client::http::Client::create(io_.get_executor(), *origin, {}, std::nullopt, nullptr, 300ms);
    ASSERT_TRUE(made) << made.error().full_text();
    auto& http = **made;
    const std::string url = server_.url() + "/api/0/buckets/b/heartbeat?pulsetime=2";
    ASSERT_TRUE(run(http.post(url, "{}")));  // a kept connection now

    server_.set_mode(ReplyMode::NeverAnswer);
    const auto timed_out = run(http.post(url, "{}"));
    ASSERT_FALSE(timed_out);
    EXPECT_NE(timed_out.error().full_text().find("operation timed out"), std::string::npos)
        << timed_out.error().full_text();
    server_.set_mode(ReplyMode::Answer);
    ASSERT_TRUE(run(http.post(url, "{}")));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);  // the one that timed out arrived once
    EXPECT_NE(requests[1].connection_id, requests[2].connection_id);  // and its connection was given up
}

TEST_F(HttpTest, ServerClosingIdleConnectionsCostsNoFailedRequest) {
    auto kv = client();
    ASSERT_TRUE(kv);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(heartbeat(*kv)) << heartbeat(*kv).error().full_text();
        EXPECT_EQ(server_.connections_accepted(), round);
        server_.close_idle_connections();
    }
    EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(HttpTest, BytesWaitingOnAnIdleConnectionAreNeverTakenForTheNextAnswer) {
    auto kv = client();
    ASSERT_TRUE(kv);
    ASSERT_TRUE(heartbeat(*kv));
    // An answer nobody asked for sits on the kept connection; the request
    // that follows is answered 500 and must fail.
    server_.send_on_idle_connections("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
    server_.set_status(500);
    const auto result = heartbeat(*kv);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().full_text().starts_with("server answered 500")) << result.error().full_text();
    EXPECT_EQ(server_.connections_accepted(), 2);
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(HttpTest, BadAnswersFailTheRequestAndCloseTheConnection) {
    struct Case {
        std::string name;
        std::string bytes;
        bool close_after;
        std::string cause;  // empty: the request succeeds (its head was whole)
    };
    const Case cases[] = {
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false, "not an HTTP answer: bad version"},
        {"not HTTP, closed", "<html>hello</html>", true, "not an HTTP answer: bad version"},
        // What servers that speak only HTTPS do: close at once, or send a TLS
        // alert record, then close.
        {"closed at once", "", true,
         "connection closed before the answer; the server may expect HTTPS (https = true)"},
        {"TLS record", std::string("\x15\x03\x03\x00\x02\x02\x46", 7), true,
         "connection closed in the middle of the answer's head; the server may expect HTTPS (https = true)"},
        {"huge head", "HTTP/1.1 200 OK\r\nx-filler: " + std::string(70000, 'a') + "\r\n\r\n", false,
         "answer head larger than 65536 bytes"},
        {"endless header line", "HTTP/1.1 200 OK\r\nx-filler: " + std::string(200000, 'a'), false,
         "answer head larger than 65536 bytes"},
        {"closed mid-head", "HTTP/1.1 200 OK\r\ncontent-len", true,
         "connection closed in the middle of the answer's head"},
        {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", false, "not an HTTP answer: bad status"},
        {"status below 100", "HTTP/1.1 000 OK\r\ncontent-length: 0\r\n\r\n", false, "not an HTTP answer: bad status"},
        {"lying chunk sizes", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nabc\r\n0\r\n\r\n", false,
         ""},
        {"chunk size beyond any limit", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
         false, ""},
        {"body past its length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}garbage", false, ""},
    };
    auto kv = client();
    ASSERT_TRUE(kv);
    int accepted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.set_mode(ReplyMode::Raw);
        server_.set_raw_answer(c.bytes, c.close_after);
        const auto result = heartbeat(*kv);
        ++accepted;
        if (c.cause.empty()) {
            EXPECT_TRUE(result) << result.error().full_text();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().full_text(),
                      "error sending request for url (" + heartbeat_url() + "): " + c.cause);
        }
        // The connection is not used again: the client closes it.
        EXPECT_TRUE(test_support::wait_until([&] {
            io_.poll();
            return server_.open_connections() == 0;
        }));
        server_.set_mode(ReplyMode::Answer);
        EXPECT_TRUE(heartbeat(*kv));
        ++accepted;
        EXPECT_EQ(server_.connections_accepted(), accepted);
        server_.close_idle_connections();
    }
}

TEST_F(HttpTest, CancelledHalfwayThroughTheHeadClosesTheConnection) {
    using namespace asio::experimental::awaitable_operators;
    auto kv = client();
    ASSERT_TRUE(kv);
    ASSERT_TRUE(heartbeat(*kv));  // a kept connection, to be cut off mid-answer
    server_.set_mode(ReplyMode::Raw);
    server_.set_raw_answer("HTTP/1.1 200 OK\r\ncontent-", false);
    const auto outcome = run([&]() -> asio::awaitable<std::variant<plovik::Status, std::monostate>> {
        auto answer_begun = [&]() -> asio::awaitable<void> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            // The server has sent its half head once it has the request.
            while (server_.requests().size() < 2) {
                tick.expires_after(5ms);
                co_await tick.async_wait(asio::use_awaitable);
            }
            tick.expires_after(50ms);
            co_await tick.async_wait(asio::use_awaitable);
        };
        co_return co_await (kv->heartbeat("b", sample_event(), 2) || answer_begun());
    }());
    EXPECT_EQ(outcome.index(), 1u);
    EXPECT_TRUE(test_support::wait_until([&] { return server_.open_connections() == 0; }));
    // The rest of that answer is never taken for the next one's.
    server_.set_mode(ReplyMode::Answer);
    EXPECT_TRUE(heartbeat(*kv));
    EXPECT_EQ(server_.connections_accepted(), 2);
}

TEST(AnswerReader, ReadsTheFinalHeadAndItsBody) {
    struct Case {
        std::string bytes;
        std::string head;  // status text, or the error's full text
        bool body_complete;
        bool keep_alive;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}", "200 OK", true, true},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\nHTTP/1.1 404 Not Found\r\n"
         "content-length: 0\r\n\r\n",
         "404 Not Found", true, true},
        {"HTTP/1.1 100 Continue\r\n\r\n", "connection closed before the answer", false, false},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "200 OK", true, true},
        {"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n{}", "200 OK", false, false},
        {"HTTP/1.0 200 OK\r\n\r\n{}", "200 OK", true, false},
        {"HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 2\r\n\r\n{}", "200 OK", true, false},
        {"HTTP/1.1 500 Bad\x01Thing\r\n\r\n", "not an HTTP answer: bad reason", false, false},
        // Bytes past ASCII in the reason stay out of log lines.
        {"HTTP/1.1 500 Fehl\xE4r\r\ncontent-length: 0\r\n\r\n", "500 Fehlr", true, true},
        {"", "connection closed before the answer", false, false},
        {"HTTP/1.1 200", "connection closed in the middle of the answer's head", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto parsed = kv_client::http::parse_answer(c.bytes);
        EXPECT_EQ(parsed.head ? parsed.head->status_text() : parsed.head.error().full_text(), c.head);
        EXPECT_EQ(parsed.body_complete, c.body_complete);
        EXPECT_EQ(parsed.keep_alive, c.keep_alive);
    }
}

}  // namespace
