#include <gtest/gtest.h>

#include "common/utf8.h"

namespace {

TEST(Utf8, Validation) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xe2\x97\x8f notes \xf0\x9f\x98\x80", true},  // ● and an emoji
        {"\xc3", false},                                // cut short
        {"\xc0\xaf", false},                            // overlong
        {"\xed\xa0\x80", false},                        // surrogate
        {"\xf4\x90\x80\x80", false},                    // above U+10FFFF
        {"\xff", false},
        {std::string("nul\0inside", 10), true},
    };
    for (const auto& [bytes, valid] : cases) EXPECT_EQ(plovik::is_valid_utf8(bytes), valid) << bytes;
}

}  // namespace
