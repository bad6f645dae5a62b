// The two window properties that any X client may set to anything: WM_CLASS,
// split into instance and class, and _NET_WM_NAME, taken as a UTF-8 title.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "watchers/src/watchers/x11_connection.h"

namespace {

// The JSON writer's own UTF-8 check, an independent judge of the agent's.
bool json_accepts(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte is the property's format (8 for text); the rest its data.
    const std::uint8_t format = data[0] < 0x80 ? 8 : data[0];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    if (plovik::is_valid_utf8(bytes) != json_accepts(bytes)) std::abort();

    const auto wm_class = watchers::x11_connection::split_wm_class(format, bytes);
    if (wm_class) {
        // Instance, a zero byte, class, perhaps one more zero byte: nothing lost, nothing added.
        const std::string joined = wm_class->instance + '\0' + wm_class->class_name;
        const bool whole = bytes == joined || bytes == joined + '\0';
        if (format != 8 || !whole || wm_class->instance.find('\0') != std::string::npos ||
            !plovik::is_valid_utf8(wm_class->instance) || !plovik::is_valid_utf8(wm_class->class_name)) {
            std::abort();
        }
    }
    return 0;
}
