#include "kv-models/models.h"

#include <gtest/gtest.h>

#include <ctime>

#include "common/utf8.h"
#include "kv-models/time_text.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using kv_models::Timestamp;

const Timestamp may_first = Timestamp(sys_days(year(2024) / 5 / 1)) + 9h + 30min;

TEST(TimeText, UsesTheShortestExactFraction) {
    const std::pair<nanoseconds, std::string> cases[] = {
        {0ns, "2024-05-01T09:30:00Z"},
        {123ms, "2024-05-01T09:30:00.123Z"},
        {123456us, "2024-05-01T09:30:00.123456Z"},
        {1ns, "2024-05-01T09:30:00.000000001Z"},
        {100ms, "2024-05-01T09:30:00.100Z"},
        {999999999ns, "2024-05-01T09:30:00.999999999Z"},
    };
    for (const auto& [fraction, text] : cases) EXPECT_EQ(kv_models::rfc3339(may_first + fraction), text);
    EXPECT_EQ(kv_models::rfc3339(Timestamp(sys_days(year(1969) / 12 / 31)) + 23h + 59min + 59s + 500ms),
              "1969-12-31T23:59:59.500Z");
    EXPECT_EQ(kv_models::utc_seconds_text(may_first + 999ms), "2024-05-01 09:30:00");
}

// The calendar the writers work out agrees with the C library's, across
// leap days, century years and both sides of the epoch (a time stamp in
// nanoseconds spans 1678 to 2262).
TEST(TimeText, DatesAgreeWithTheCLibrary) {
    const std::int64_t instants[] = {0, -1, 951782400, 951868799, 4107542400, 4107628799, 1709164800, 7258118400,
                                     -2208988800, 1798761599, 1798761600, 86399, -86401};
    for (const std::int64_t t : instants) {
        SCOPED_TRACE(t);
        const std::time_t c = t;
        std::tm tm{};
        ASSERT_NE(gmtime_r(&c, &tm), nullptr);
        char expected[32];
        std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
        EXPECT_EQ(kv_models::utc_seconds_text(Timestamp(seconds(t))), expected);
    }
}

TEST(EventJson, IsCompactInKeyOrderWithShortestDurations) {
    const std::pair<nanoseconds, std::string> durations[] = {{0ns, "0.0"}, {180s + 1ms, "180.001"}, {5s, "5.0"},
                                                             {-1500ms, "-1.5"}};
    for (const auto& [duration, text] : durations) {
        kv_models::Event event;
        event.timestamp = may_first;
        event.duration = duration;
        // Filled out of order on purpose: the keys come out in byte order.
        event.data["title"] = "a \"quoted\" \\ \x01 é";
        event.data["app"] = "foot";
        EXPECT_EQ(kv_models::to_text(event),
                  R"({"id":null,"timestamp":"2024-05-01T09:30:00Z","duration":)" + text +
                      R"(,"data":{"app":"foot","title":"a \"quoted\" \\ \u0001 é"}})");
    }
    kv_models::Event with_id;
    with_id.id = -7;
    with_id.timestamp = may_first + 1ns;
    EXPECT_EQ(kv_models::to_text(with_id),
              R"({"id":-7,"timestamp":"2024-05-01T09:30:00.000000001Z","duration":0.0,"data":{}})");
}

TEST(BucketJson, WritesEveryKeyInOrder) {
    kv_models::Bucket bucket;
    bucket.id = "kv-watcher-afk_desk";
    bucket.type = "afkstatus";
    bucket.client = "plovik";
    bucket.hostname = "desk";
    EXPECT_EQ(kv_models::to_text(bucket),
              R"({"id":"kv-watcher-afk_desk","type":"afkstatus","client":"plovik","hostname":"desk",)"
              R"("created":null,"data":{},"metadata":{"start":null,"end":null},"events":null,"last_updated":null})");

    bucket.created = may_first;
    bucket.data["k"] = 1;
    bucket.metadata.start = may_first + 123ms;
    bucket.events.emplace().push_back(kv_models::Event{std::nullopt, may_first, 1s, {}});
    bucket.last_updated = may_first;
    EXPECT_EQ(kv_models::to_text(bucket),
              R"({"id":"kv-watcher-afk_desk","type":"afkstatus","client":"plovik","hostname":"desk",)"
              R"("created":"2024-05-01T09:30:00Z","data":{"k":1},)"
              R"("metadata":{"start":"2024-05-01T09:30:00.123Z","end":null},)"
              R"("events":[{"id":null,"timestamp":"2024-05-01T09:30:00Z","duration":1.0,"data":{}}],)"
              R"("last_updated":"2024-05-01T09:30:00Z"})");
}

// The texts here are written out by hand: the writer hands these cases to the
// JSON library, so comparing with the library would compare it with itself.
// A bad byte becomes U+FFFD, one for each maximal ill-formed subsequence.
TEST(EventJson, BadBytesAndNumbersWithAnExponent) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        const char* name;
        nanoseconds duration;
        std::string key, value;
        std::string duration_text, data_text;
        bool quick;  // written without the library
    };
    const std::vector<Case> cases = {
        {"a stray byte", 0ns, "title", "bad \xff byte", "0.0", "\"title\":\"bad " + fffd + " byte\"", false},
        {"a cut sequence at the end", 0ns, "title", "cut \xe2\x97", "0.0", "\"title\":\"cut " + fffd + "\"", false},
        {"a surrogate, three bytes", 0ns, "title", "\xed\xa0\x80!", "0.0",
         "\"title\":\"" + fffd + fffd + fffd + "!\"", false},
        {"an overlong key", 0ns, "\xc0\xaf", "v", "0.0", "\"" + fffd + fffd + "\":\"v\"", false},
        {"above U+10FFFF", 0ns, "t", "\xf4\x90\x80\x80", "0.0", "\"t\":\"" + fffd + fffd + fffd + fffd + "\"", false},
        {"one nanosecond", 1ns, "t", "v", "1e-09", "\"t\":\"v\"", false},
        {"minus one nanosecond", -1ns, "t", "v", "-1e-09", "\"t\":\"v\"", false},
        {"just under 1e-4 s", 99999ns, "t", "v", "9.9999e-05", "\"t\":\"v\"", false},
        {"1e-4 s", 100us, "t", "v", "0.0001", "\"t\":\"v\"", true},
        {"1e5 s", 100000s, "t", "v", "100000.0", "\"t\":\"v\"", true},
        {"1e9 s", 1000000000s, "t", "v", "1000000000.0", "\"t\":\"v\"", true},
        {"the largest span", nanoseconds::max(), "t", "v", "9223372036.854776", "\"t\":\"v\"", true},
        {"the smallest span", nanoseconds::min(), "t", "v", "-9223372036.854776", "\"t\":\"v\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv_models::Event event;
        event.timestamp = may_first;
        event.duration = c.duration;
        event.data[c.key] = c.value;
        EXPECT_EQ(kv_models::to_text(event), R"({"id":null,"timestamp":"2024-05-01T09:30:00Z","duration":)" +
                                                 c.duration_text + ",\"data\":{" + c.data_text + "}}");
        std::string quick;
        EXPECT_EQ(kv_models::append_event_fast(quick, event), c.quick);
        EXPECT_EQ(quick.empty(), !c.quick);
    }
    kv_models::Event number;
    number.timestamp = may_first;
    number.data["count"] = 3;
    std::string quick;
    EXPECT_FALSE(kv_models::append_event_fast(quick, number));
    EXPECT_EQ(kv_models::to_text(number), R"({"id":null,"timestamp":"2024-05-01T09:30:00Z","duration":0.0,"data":{"count":3}})");
}

}  // namespace

// Heartbeat bodies are written without the JSON library; the text must be
// the very text the library writes.
TEST(EventJson, FastWriterMatchesTheLibrary) {
    std::string controls;
    for (char c = 0; c < 0x20; ++c) controls += c;
    controls += "\x7f";
    const std::vector<std::string> texts = {"", "plain", "quote \" and \\ back", controls,
                                            "\xe2\x97\x8f notes \xf0\x9f\x98\x80", "bad \xff byte",
                                            "runs\tbetween \xc3\xa9 \"escapes\"\x01 and \xe2\x97\x8f",
                                            "escaped \" then cut \xc3"};
    const std::vector<std::chrono::nanoseconds> durations = {
        0ns, 1ns, 1ms, 180001ms, 5s, 500ms, -1ms, std::chrono::seconds(4294967295LL) + 1ms, 1000000000s};
    kv_models::Event event;
    event.timestamp = kv_models::Timestamp(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1).time_since_epoch()) +
                      123456789ns;
    for (const auto& title : texts) {
        for (const auto duration : durations) {
            event.duration = duration;
            event.data = {{"app", "app"}, {"title", title}, {title, "as a key"}};
            const auto library = kv_models::to_json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            EXPECT_EQ(kv_models::to_text(event), library) << library;
        }
    }
    event.data = {{"count", 3}};
    EXPECT_EQ(kv_models::to_text(event), kv_models::to_json(event).dump());
}

// The writer takes plain text eight bytes at a time: whatever needs a look of
// its own (an escape, a multi-byte character, a bad byte) must be found at
// every place in and across those blocks.
TEST(EventJson, FastWriterFindsEveryByteThatIsNotPlain) {
    const std::string plain = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::vector<std::string> marks = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f",
                                            "\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x98\x80", "\xff", "\xe2\x80"};
    kv_models::Event event;
    event.timestamp = may_first;
    for (const auto& mark : marks) {
        for (std::size_t at = 0; at <= 20; ++at) {
            std::string title = plain.substr(0, at) + mark + plain.substr(at);
            SCOPED_TRACE(testing::Message() << "mark at " << at << ": " << title);
            event.data = {{"title", title}, {title, "key"}};
            const auto library = kv_models::to_json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            EXPECT_EQ(kv_models::to_text(event), library);
            // And written by the writer itself wherever the text is UTF-8.
            std::string quick;
            EXPECT_EQ(kv_models::append_event_fast(quick, event), plovik::is_valid_utf8(title));
        }
    }
}
