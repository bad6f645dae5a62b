#include "kv-models/models.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace kv_models {
namespace {

nlohmann::ordered_json time_or_null(const std::optional<Timestamp>& time) {
    if (!time) return nullptr;
    return rfc3339(*time);
}

nlohmann::ordered_json object_of(const std::map<std::string, nlohmann::json>& data) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, value] : data) object[key] = nlohmann::ordered_json(value);
    return object;
}

std::string dump(const nlohmann::ordered_json& json) {
    // Invalid UTF-8 never reaches here from the watchers, but a bad byte must
    // not throw out of a heartbeat: replace it.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

double seconds_of(std::chrono::nanoseconds span) { return static_cast<double>(span.count()) / 1e9; }

// Writes text at `at` and returns the end.
char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* put_escape(char* at, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': return put(at, "\\\"");
        case '\\': return put(at, "\\\\");
        case '\b': return put(at, "\\b");
        case '\f': return put(at, "\\f");
        case '\n': return put(at, "\\n");
        case '\r': return put(at, "\\r");
        case '\t': return put(at, "\\t");
        default:
            at = put(at, "\\u00");
            *at++ = hex[c >> 4];
            *at++ = hex[c & 0xF];
            return at;
    }
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each byte that is 0 in the word: exact for the lowest such
// byte, and a borrow can mark only bytes above it.
constexpr std::uint64_t zero_bytes(std::uint64_t word) { return (word - kOnes) & ~word & kHighBits; }

// Eight bytes at once: a high bit for each byte that is not plain (the
// lowest one exact, which is the first in memory on this little-endian
// machine), none when all eight are.
constexpr std::uint64_t not_plain(std::uint64_t word) {
    const std::uint64_t control = (word - 0x20 * kOnes) & ~word & kHighBits;
    return control | (word & kHighBits) | zero_bytes(word ^ ('"' * kOnes)) | zero_bytes(word ^ ('\\' * kOnes));
}
static_assert(std::endian::native == std::endian::little);

// A JSON string as the JSON library writes it: quote, backslash and control
// characters escaped, everything else as it is. The text is checked for
// UTF-8 on the way; nullptr when it is not. `at` has room for
// string_room(text.size()) and eight bytes more.
constexpr std::size_t string_room(std::size_t size) { return 2 + 6 * size; }

char* put_string(char* at, std::string_view text) {
    *at++ = '"';
    const char* from = text.data();
    const char* const end = from + text.size();
    while (from != end) {
        // Texts are mostly plain: eight bytes at a time (fewer at the end),
        // all of them written, up to the first that is not plain. Writing
        // eight stays within the room, which is six bytes for each byte
        // left and eight more.
        const auto left = static_cast<std::size_t>(end - from);
        std::uint64_t word = 0;
        std::uint64_t others;
        if (left >= 8) {
            std::memcpy(&word, from, sizeof word);
            others = not_plain(word);
        } else {
            std::memcpy(&word, from, left);
            others = not_plain(word) & ((std::uint64_t{1} << (8 * left)) - 1);  // not the zeros past the end
        }
        std::memcpy(at, &word, sizeof word);
        const std::size_t plain = others == 0 ? std::min<std::size_t>(left, 8)
                                              : static_cast<std::size_t>(std::countr_zero(others)) / 8;
        at += plain;
        from += plain;
        if (others == 0) continue;
        const auto c = static_cast<unsigned char>(*from);
        if (c >= 0x80) {
            const auto point = plovik::decode_utf8(std::string_view(from, static_cast<std::size_t>(end - from)));
            if (!point) return nullptr;
            at = put(at, std::string_view(from, point->length));
            from += point->length;
        } else {
            at = put_escape(at, c);
            ++from;
        }
    }
    *at++ = '"';
    return at;
}

// Room for the text around an event's data: its keys, braces, id, time stamp
// and duration (at most 128 bytes), and the eight bytes more of put_string.
constexpr std::size_t kFixedRoom = 64 + 24 + rfc3339_room + 32;
static_assert(kFixedRoom >= 128 + 8);

bool append_fields(std::string& out, const Event& event) {
    const double seconds = seconds_of(event.duration);
    if (!std::isfinite(seconds)) return false;
    // The library's own rule: plain digits from 1e-4 up to 1e15, an exponent
    // outside (so 1e5 s is 100000.0, although its shortest form is 1e+05).
    const double magnitude = std::fabs(seconds);
    if (seconds != 0 && (magnitude < 1e-4 || magnitude >= 1e15)) return false;
    std::size_t room = kFixedRoom;
    for (const auto& [key, value] : event.data) {
        if (!value.is_string()) return false;
        room += 2 + string_room(key.size()) + string_room(value.get_ref<const std::string&>().size());
    }
    const std::size_t start = out.size();
    bool written = true;
    // Straight into the buffer, whose capacity the next event reuses.
    out.resize_and_overwrite(start + room, [&](char* buffer, std::size_t) -> std::size_t {
        char* at = put(buffer + start, "{\"id\":");
        if (event.id) {
            at = std::to_chars(at, at + 24, *event.id).ptr;
        } else {
            at = put(at, "null");
        }
        at = put(at, ",\"timestamp\":\"");
        at = write_rfc3339(at, event.timestamp);
        at = put(at, "\",\"duration\":");
        if (seconds == 0) {
            at = put(at, "0.0");
        } else {
            char* const number = at;
            const auto [end, ec] = std::to_chars(number, number + 32, seconds, std::chars_format::fixed);
            if (ec != std::errc()) {
                written = false;
                return start;
            }
            at = end;
            if (std::string_view(number, static_cast<std::size_t>(end - number)).find('.') == std::string_view::npos)
                at = put(at, ".0");
        }
        at = put(at, ",\"data\":{");
        bool first = true;
        for (const auto& [key, value] : event.data) {
            if (!first) *at++ = ',';
            first = false;
            at = put_string(at, key);
            if (at == nullptr) break;
            *at++ = ':';
            at = put_string(at, value.get_ref<const std::string&>());
            if (at == nullptr) break;
        }
        if (at == nullptr) {
            written = false;
            return start;
        }
        at = put(at, "}}");
        return static_cast<std::size_t>(at - buffer);
    });
    return written;
}

}  // namespace

// The heartbeat body is written on every observation: straight into text,
// without building a JSON tree. Anything out of the ordinary (a bad byte, a
// value that is not a string, a duration that the library writes with an
// exponent) is left to the JSON library, which writes the same text the slow
// way.
bool append_event_fast(std::string& out, const Event& event) { return append_fields(out, event); }

nlohmann::ordered_json to_json(const Event& event) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = event.id ? nlohmann::ordered_json(*event.id) : nlohmann::ordered_json(nullptr);
    json["timestamp"] = rfc3339(event.timestamp);
    const double seconds = seconds_of(event.duration);
    json["duration"] = std::isfinite(seconds) ? nlohmann::ordered_json(seconds) : nlohmann::ordered_json(nullptr);
    json["data"] = object_of(event.data);
    return json;
}

nlohmann::ordered_json to_json(const Bucket& bucket) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = bucket.id;
    json["type"] = bucket.type;
    json["client"] = bucket.client;
    json["hostname"] = bucket.hostname;
    json["created"] = time_or_null(bucket.created);
    json["data"] = object_of(bucket.data);
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
    metadata["start"] = time_or_null(bucket.metadata.start);
    metadata["end"] = time_or_null(bucket.metadata.end);
    json["metadata"] = std::move(metadata);
    if (bucket.events) {
        nlohmann::ordered_json events = nlohmann::ordered_json::array();
        for (const Event& e : *bucket.events) events.push_back(to_json(e));
        json["events"] = std::move(events);
    } else {
        json["events"] = nullptr;
    }
    json["last_updated"] = time_or_null(bucket.last_updated);
    return json;
}

void append_event(std::string& out, const Event& event) {
    if (!append_event_fast(out, event)) out += dump(to_json(event));
}

std::string to_text(const Event& event) {
    std::string text;
    text.reserve(160);
    append_event(text, event);
    return text;
}
std::string to_text(const Bucket& bucket) { return dump(to_json(bucket)); }

}  // namespace kv_models
