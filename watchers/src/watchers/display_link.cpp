#include "watchers/src/watchers/display_link.h"

#include <cstdlib>

#include <fmt/format.h>

namespace watchers::display_link {

std::string x_server() {
    const char* name = std::getenv("DISPLAY");
    return fmt::format("The X server {}", name != nullptr ? name : "");
}

std::string wayland_compositor() {
    // A compositor that handed its socket over in WAYLAND_SOCKET has no name.
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (std::getenv("WAYLAND_SOCKET") != nullptr || name == nullptr) return "The Wayland compositor";
    return fmt::format("The Wayland compositor at {}", name);
}

std::string session_display() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return name != nullptr && *name != '\0' ? wayland_compositor() : x_server();
}

}  // namespace watchers::display_link
