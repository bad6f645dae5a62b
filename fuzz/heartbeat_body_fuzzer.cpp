// The heartbeat body, whose data carries window titles and class names that
// any X client or Wayland surface may choose: the agent's own quick writer
// must say exactly what the JSON library would.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "kv-models/models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    kv_models::Event event;
    if (input.ConsumeBool()) event.id = input.ConsumeIntegral<std::int64_t>();
    event.timestamp = kv_models::Timestamp(std::chrono::nanoseconds(
        input.ConsumeIntegralInRange<std::int64_t>(0, std::numeric_limits<std::int64_t>::max())));
    event.duration = std::chrono::nanoseconds(input.ConsumeIntegral<std::int64_t>());
    while (input.remaining_bytes() > 0) {
        std::string key = input.ConsumeRandomLengthString(64);
        event.data[std::move(key)] = input.ConsumeRandomLengthString();
    }
    const std::string text = kv_models::to_text(event);
    const std::string expected =
        kv_models::to_json(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (text != expected) {
        // Two writers may spell one number differently; the values must agree.
        if (nlohmann::json::parse(text) != nlohmann::json::parse(expected)) std::abort();
    }
    return 0;
}
