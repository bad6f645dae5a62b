#include "kv-models/models.h"

#include <array>
#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace kv_models {
namespace {

using namespace std::string_view_literals;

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

void append_escape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
    }
}

// The bytes written as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
}();

// A JSON string as the JSON library writes it: quote, backslash and control
// characters escaped, everything else as it is, in runs between the escapes.
// The text is checked for UTF-8 on the way; false when it is not.
bool append_string(std::string& out, std::string_view text) {
    out += '"';
    const char* run = text.data();  // the first byte not written yet
    const char* at = run;
    const char* const end = run + text.size();
    while (at != end) {
        const auto c = static_cast<unsigned char>(*at);
        if (kPlain[c]) {
            ++at;
        } else if (c >= 0x80) {
            const auto point = plovik::decode_utf8(std::string_view(at, static_cast<std::size_t>(end - at)));
            if (!point) return false;
            at += point->length;
        } else {
            out.append(run, at);
            append_escape(out, c);
            run = ++at;
        }
    }
    out.append(run, end);
    out += '"';
    return true;
}

bool append_fields(std::string& out, const Event& event) {
    const double seconds = seconds_of(event.duration);
    if (!std::isfinite(seconds)) return false;
    // The library's own rule: plain digits from 1e-4 up to 1e15, an exponent
    // outside (so 1e5 s is 100000.0, although its shortest form is 1e+05).
    const double magnitude = std::fabs(seconds);
    if (seconds != 0 && (magnitude < 1e-4 || magnitude >= 1e15)) return false;
    char number[32];
    const auto [end, ec] = std::to_chars(number, number + sizeof number, seconds, std::chars_format::fixed);
    if (ec != std::errc()) return false;
    const std::string_view duration(number, static_cast<std::size_t>(end - number));
    out += "{\"id\":"sv;
    if (event.id) {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, *event.id).ptr);
    } else {
        out += "null"sv;
    }
    out += ",\"timestamp\":\""sv;
    append_rfc3339(out, event.timestamp);
    out += "\",\"duration\":"sv;
    out += duration;
    if (duration.find('.') == std::string_view::npos) out += ".0"sv;
    out += ",\"data\":{"sv;
    bool first = true;
    for (const auto& [key, value] : event.data) {
        if (!value.is_string()) return false;
        if (!first) out += ',';
        first = false;
        if (!append_string(out, key)) return false;
        out += ':';
        if (!append_string(out, value.get_ref<const std::string&>())) return false;
    }
    out += "}}"sv;
    return true;
}

}  // namespace

// The heartbeat body is written on every observation: straight into text,
// without building a JSON tree. Anything out of the ordinary (a bad byte, a
// value that is not a string, a duration that the library writes with an
// exponent) is left to the JSON library, which writes the same text the slow
// way.
bool append_event_fast(std::string& out, const Event& event) {
    const std::size_t start = out.size();
    if (append_fields(out, event)) return true;
    out.resize(start);
    return false;
}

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
