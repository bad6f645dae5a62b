// The heartbeat body, whose data carries window titles and class names that
// any X client or Wayland surface may choose. Three checks on every input:
// the quick writer leaves to the JSON library exactly the events that need
// it; every body parses back to the event it was written from; and the quick
// writer says what the library would.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kv-models/models.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "heartbeat body: %s\n%s\n", what, text.c_str());
    std::abort();
}

// The library's own verdict, not the writer's: its strict dump refuses text
// that is not UTF-8.
bool library_takes(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

double seconds_of(const kv_models::Event& event) { return static_cast<double>(event.duration.count()) / 1e9; }

// What the quick writer cannot write as the library does: a value that is
// not a string, a key or value that is not UTF-8, a duration that the library
// writes with an exponent (or as null).
bool needs_library(const kv_models::Event& event) {
    const std::string duration = nlohmann::json(seconds_of(event)).dump();
    if (duration.find_first_of("eEn") != std::string::npos) return true;
    for (const auto& [key, value] : event.data) {
        if (!value.is_string() || !library_takes(key) || !library_takes(value.get_ref<const std::string&>())) {
            return true;
        }
    }
    return false;
}

bool all_utf8(const kv_models::Event& event) {
    for (const auto& [key, value] : event.data) {
        if (!library_takes(key) || (value.is_string() && !library_takes(value.get_ref<const std::string&>()))) {
            return false;
        }
    }
    return true;
}

int digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// YYYY-MM-DDTHH:MM:SS, a fraction of 0, 3, 6 or 9 digits (the shortest that
// is exact), Z: back to the time it names.
bool read_time(std::string_view text, kv_models::Timestamp& time) {
    using namespace std::chrono;
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text.back() != 'Z') {
        return false;
    }
    const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || h > 23 || mi > 59 || s > 59) return false;
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!date.ok()) return false;
    long long fraction = 0;
    const std::size_t fraction_digits = text.size() == 20 ? 0 : text.size() - 21;
    if (fraction_digits != 0) {
        if (text[19] != '.' || (fraction_digits != 3 && fraction_digits != 6 && fraction_digits != 9)) return false;
        for (std::size_t i = 20; i < 20 + fraction_digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            fraction = fraction * 10 + (text[i] - '0');
        }
        if (fraction % 1000 == 0) return false;  // a shorter fraction was exact
        for (std::size_t i = fraction_digits; i < 9; ++i) fraction *= 10;
    }
    time = kv_models::Timestamp(sys_days(date).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) +
                                nanoseconds(fraction));
    return true;
}

void check_parses_back(const kv_models::Event& event, const std::string& text) {
    nlohmann::ordered_json json;
    try {
        json = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception&) {
        fail("the body does not parse", text);
    }
    if (!json.is_object() || json.size() != 4) fail("not an object of four keys", text);
    auto key = json.begin();
    for (const char* name : {"id", "timestamp", "duration", "data"}) {
        if (key.key() != name) fail("keys out of order", text);
        ++key;
    }
    if (event.id ? json["id"] != *event.id : !json["id"].is_null()) fail("another id", text);
    kv_models::Timestamp time;
    if (!json["timestamp"].is_string() || !read_time(json["timestamp"].get<std::string>(), time) ||
        time != event.timestamp) {
        fail("another time", text);
    }
    if (!json["duration"].is_number() || json["duration"].get<double>() != seconds_of(event)) {
        fail("another duration", text);
    }
    const auto& data = json["data"];
    if (!data.is_object()) fail("data is not an object", text);
    if (!all_utf8(event)) return;  // bad bytes became U+FFFD: keys may now meet
    if (data.size() != event.data.size()) fail("another number of data keys", text);
    auto expected = event.data.begin();
    for (auto it = data.begin(); it != data.end(); ++it, ++expected) {
        if (it.key() != expected->first || nlohmann::json(it.value()) != expected->second) {
            fail("other data, or keys not in byte order", text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    kv_models::Event event;
    if (input.ConsumeBool()) event.id = input.ConsumeIntegral<std::int64_t>();
    event.timestamp = kv_models::Timestamp(std::chrono::nanoseconds(
        input.ConsumeIntegralInRange<std::int64_t>(0, std::numeric_limits<std::int64_t>::max())));
    event.duration = std::chrono::nanoseconds(input.ConsumeIntegral<std::int64_t>());
    while (input.remaining_bytes() > 0) {
        std::string key = input.ConsumeRandomLengthString(64);
        if (input.ConsumeIntegralInRange<int>(0, 15) == 0) {
            event.data[std::move(key)] = input.ConsumeIntegral<std::int32_t>();
        } else {
            event.data[std::move(key)] = input.ConsumeRandomLengthString();
        }
    }

    std::string quick;
    const bool written_quickly = kv_models::append_event_fast(quick, event);
    if (written_quickly == needs_library(event)) {
        fail(written_quickly ? "written quickly although the library was needed"
                             : "left to the library without need",
             kv_models::to_json(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }

    const std::string text = kv_models::to_text(event);
    if (written_quickly && text != quick) fail("to_text did not keep the quick body", text);
    check_parses_back(event, text);

    const std::string expected =
        kv_models::to_json(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (text != expected) {
        // Two writers may spell one number differently; the values must agree.
        if (nlohmann::json::parse(text) != nlohmann::json::parse(expected)) fail("differs from the library", text);
    }
    return 0;
}
