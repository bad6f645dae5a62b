#include "kv-models/models.h"

#include <cmath>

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

}  // namespace

nlohmann::ordered_json to_json(const Event& event) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = event.id ? nlohmann::ordered_json(*event.id) : nlohmann::ordered_json(nullptr);
    json["timestamp"] = rfc3339(event.timestamp);
    const double seconds = static_cast<double>(event.duration.count()) / 1e9;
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

std::string to_text(const Event& event) { return dump(to_json(event)); }
std::string to_text(const Bucket& bucket) { return dump(to_json(bucket)); }

}  // namespace kv_models
