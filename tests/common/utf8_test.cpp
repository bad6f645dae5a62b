#include <gtest/gtest.h>

#include "common/utf8.h"

namespace {

constexpr const char* R = "\xef\xbf\xbd";  // U+FFFD

struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;                     // what the converter makes of it
    std::optional<plovik::CodePoint> first;  // what the decoder reads at its start
};

// The lossy form follows the maximal-subpart rule: a lead byte with the
// continuation bytes that could still complete it is one U+FFFD.
const Case cases[] = {
    {"", true, "", std::nullopt},
    {"plain ascii", true, "plain ascii", plovik::CodePoint{U'p', 1}},
    {std::string("nul\0inside", 10), true, std::string("nul\0inside", 10), plovik::CodePoint{U'n', 1}},
    {"\xe2\x97\x8f notes \xf0\x9f\x98\x80", true, "\xe2\x97\x8f notes \xf0\x9f\x98\x80", plovik::CodePoint{U'\u25cf', 3}},
    {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80", plovik::CodePoint{U'\U0001F600', 4}},
    {"\xc2\xa0key", true, "\xc2\xa0key", plovik::CodePoint{U'\u00a0', 2}},
    {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf", plovik::CodePoint{U'\U0010FFFF', 4}},
    {"\xf0\x9f\x98" "A", false, std::string(R) + "A", std::nullopt},  // cut short, then ASCII
    {"\xc2\x20", false, std::string(R) + " ", std::nullopt},          // not a no-break space
    {"\xc2\xc5", false, std::string(R) + R, std::nullopt},            // not U+0085
    {"\xe2\x82", false, R, std::nullopt},                             // cut short at the end
    {"\xc3", false, R, std::nullopt},
    {"caf\xe9 end", false, std::string("caf") + R + " end", plovik::CodePoint{U'c', 1}},
    {"\x80", false, R, std::nullopt},                                 // a lone continuation byte
    {"\xff\xfe", false, std::string(R) + R, std::nullopt},
    {"\xc0\xaf", false, std::string(R) + R, std::nullopt},            // overlong: no lead byte at all
    {"\xe0\x80\x80", false, std::string(R) + R + R, std::nullopt},    // overlong three-byte form
    {"\xed\xa0\x80", false, std::string(R) + R + R, std::nullopt},    // surrogate
    {"\xf4\x90\x80\x80", false, std::string(R) + R + R + R, std::nullopt},  // above U+10FFFF
    {"\xf1\x80\x80z", false, std::string(R) + "z", std::nullopt},
    // Longer than the eight bytes checked at once, the bad byte inside a word.
    {"user@desk: ~/src \xe2\x80\x94 vim", true, "user@desk: ~/src \xe2\x80\x94 vim", plovik::CodePoint{U'u', 1}},
    {"sixteen bytes ok\xe9 and a tail", false, std::string("sixteen bytes ok") + R + " and a tail",
     plovik::CodePoint{U's', 1}},
    {"ten bytes \x80tail", false, std::string("ten bytes ") + R + "tail", plovik::CodePoint{U't', 1}},
    {"a\xf1\x80\x80\xe1\x80\xc2\x80", false, std::string("a") + R + R + "\xc2\x80", plovik::CodePoint{U'a', 1}},
};

TEST(Utf8, CheckConvertAndDecode) {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(plovik::is_valid_utf8(c.bytes), c.valid);
        const std::string lossy = plovik::to_valid_utf8(c.bytes);
        EXPECT_EQ(lossy, c.lossy);
        EXPECT_TRUE(plovik::is_valid_utf8(lossy));
        const auto first = plovik::decode_utf8(c.bytes);
        ASSERT_EQ(first.has_value(), c.first.has_value());
        if (first) {
            EXPECT_EQ(first->value, c.first->value);
            EXPECT_EQ(first->length, c.first->length);
        }
    }
}

}  // namespace
