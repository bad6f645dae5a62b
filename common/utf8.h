#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plovik {

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, at
// most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD, one for each
// maximal subpart (a lead byte and as many of its continuation bytes as could
// still begin a valid sequence), so "\xF0\x9F\x98A" becomes U+FFFD "A".
std::string to_valid_utf8(std::string_view bytes);

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes it takes
};

// The code point the bytes begin with; nothing when they are empty or begin
// with an ill-formed sequence.
std::optional<CodePoint> decode_utf8(std::string_view bytes);

}  // namespace plovik
