#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace plovik {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Step {
    bool valid;
    std::size_t length;  // of the code point, or of the maximal ill-formed subpart (at least 1)
    char32_t value;
};

// One step through the bytes at their start, which must not be empty.
Step step(std::string_view bytes) {
    const auto c = static_cast<unsigned char>(bytes[0]);
    if (c < 0x80) return {true, 1, c};
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return {false, 1, 0};
    }
    char32_t value = c & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) return {false, i, 0};
        const auto d = static_cast<unsigned char>(bytes[i]);
        if (d < (i == 1 ? low : 0x80) || d > (i == 1 ? high : 0xBF)) return {false, i, 0};
        value = (value << 6) | (d & 0x3F);
    }
    return {true, length, value};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Titles are mostly ASCII: eight bytes at a time while no high bit is set.
        std::uint64_t word;
        while (at + sizeof word <= bytes.size()) {
            std::memcpy(&word, bytes.data() + at, sizeof word);
            if ((word & 0x8080808080808080ull) != 0) break;
            at += sizeof word;
        }
        if (at == bytes.size()) break;
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        const Step s = step(bytes.substr(at));
        if (!s.valid) return false;
        at += s.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    // A valid text, as nearly every title is, is copied whole: mending goes
    // a character at a time.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Step s = step(bytes);
        if (s.valid) out.append(bytes.substr(0, s.length));
        else out += replacement;
        bytes.remove_prefix(s.length);
    }
    return out;
}

std::optional<CodePoint> decode_utf8(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const Step s = step(bytes);
    if (!s.valid) return std::nullopt;
    return CodePoint{s.value, s.length};
}

}  // namespace plovik
