#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv-models/time_text.h"

namespace kv_models {

// One observation sent as a heartbeat.
struct Event {
    std::optional<std::int64_t> id;
    Timestamp timestamp;
    std::chrono::nanoseconds duration{0};
    std::map<std::string, nlohmann::json> data;  // byte order of the keys
};

struct BucketMetadata {
    std::optional<Timestamp> start;
    std::optional<Timestamp> end;
};

struct Bucket {
    std::string id;
    std::string type;
    std::string client;
    std::string hostname;
    std::optional<Timestamp> created;
    std::map<std::string, nlohmann::json> data;
    BucketMetadata metadata;
    std::optional<std::vector<Event>> events;
    std::optional<Timestamp> last_updated;
};

nlohmann::ordered_json to_json(const Event& event);
nlohmann::ordered_json to_json(const Bucket& bucket);

// The quick writer that to_text tries first for an event; false, with
// nothing appended, when the event needs the JSON library instead.
bool append_event_fast(std::string& out, const Event& event);

// Compact UTF-8 JSON text of a record.
std::string to_text(const Event& event);
// The event's text added to the end of the buffer, whose capacity is reused.
void append_event(std::string& out, const Event& event);
std::string to_text(const Bucket& bucket);

}  // namespace kv_models
