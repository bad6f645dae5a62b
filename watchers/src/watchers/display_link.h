#pragma once

#include <string>
#include <utility>

namespace watchers::display_link {

// What one display connection of a watcher says of its display server:
// marked up when it opens or reconnects, down when it is found broken (so
// does a D-Bus watcher whose peer is the display server itself, down while
// that peer is off the bus). The watcher loop hands the running watcher's
// link to the report client after each iteration, so that nothing else needs
// a connection of its own to ask the display server.
class Link {
public:
    enum class Mark { None, Up, Down };

    Link() = default;  // no connection
    // `description` names the display in a line saying it is gone:
    // "The X server :0", "The Wayland compositor at wayland-0".
    explicit Link(std::string description) : description_(std::move(description)) {}

    void up() { mark_ = Mark::Up; }
    void down() { mark_ = Mark::Down; }
    Mark mark() const { return mark_; }
    const std::string& description() const { return description_; }

private:
    std::string description_;
    Mark mark_ = Mark::None;
};

// How a line names the display server of this session's environment: the
// X server of DISPLAY; the Wayland compositor of WAYLAND_DISPLAY; for a peer
// on the session bus that is the desktop's own display server (GNOME Shell),
// the compositor where WAYLAND_DISPLAY names one, else the X server.
std::string x_server();
std::string wayland_compositor();
std::string session_display();

}  // namespace watchers::display_link
