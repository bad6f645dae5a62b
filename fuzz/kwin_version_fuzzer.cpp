// KWin's version, from KDE_SESSION_VERSION and from its support information.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "watchers/src/watchers/kwin_window.h"

namespace kwin = watchers::kwin_window;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto major = kwin::parse_major_version(text)) {
        // A whole signed decimal number: it reads the same with the C library.
        const std::string copy(text);
        char* end = nullptr;
        const long value = std::strtol(copy.c_str(), &end, 10);
        const bool signed_digits = !copy.empty() && (copy[0] == '+' || copy[0] == '-' || (copy[0] >= '0' && copy[0] <= '9'));
        if (!signed_digits || end != copy.c_str() + copy.size() || value != *major) {
            std::abort();
        }
    }

    if (const auto version = kwin::parse_support_information(text)) {
        // The major version is the part of the word before its first point.
        const auto again = kwin::parse_major_version(std::string_view(version->word).substr(0, version->word.find('.')));
        if (!again || *again != version->major || text.find(version->word) == std::string_view::npos) std::abort();
        (void)kwin::script_object_path(version->major, 7);
    }
    return 0;
}
