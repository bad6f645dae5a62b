#include "watchers/src/watchers/gnome_wayland.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/utf8.h"

namespace watchers::gnome_wayland {
namespace {

// Whether a set, valid UTF-8 variable contains the word in any case. Lower-
// casing ASCII is enough: no other character lower-cases to an ASCII letter
// of "wayland" or "gnome".
bool contains_lower(const char* value, std::string_view word) {
    std::string text(value);
    if (!plovik::is_valid_utf8(text)) return false;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    return text.find(word) != std::string::npos;
}

}  // namespace

bool is_wayland() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || !plovik::is_valid_utf8(display)) return false;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return contains_lower(type ? type : "", "wayland");
}

bool is_gnome() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return desktop != nullptr && contains_lower(desktop, "gnome");
}

}  // namespace watchers::gnome_wayland
