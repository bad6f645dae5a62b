// The JSON text that GNOME Shell's focused-window extension answers with.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "watchers/src/watchers/gnome_window.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const auto window = watchers::gnome_window::parse_window_data(reply);
    if (!window) return 0;
    // What was read reads back the same once written out again.
    const std::string again = nlohmann::json{{"title", window->title}, {"wm_class", window->wm_class}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto reread = watchers::gnome_window::parse_window_data(again);
    if (!reread || *reread != *window) std::abort();
    return 0;
}
