#pragma once

#include <functional>
#include <memory>
#include <string>

namespace watchers::display_link {

// What the display connections the watchers hold say of the display server,
// so that nothing else needs a connection of its own to ask it. Each
// connection holds a Link, marked up when it opens and down when it is found
// broken (and so does a D-Bus watcher whose peer is the display server
// itself, down while that peer is off the bus). A link that is unmarked, moved from or destroyed counts for
// nothing: a candidate released during selection says nothing of the display.
class Link {
public:
    Link() noexcept;  // no connection
    // `description` names the display in a line saying it is gone:
    // "The X server :0", "The Wayland compositor at wayland-0".
    explicit Link(std::string description);
    ~Link();
    Link(Link&& other) noexcept;
    Link& operator=(Link&& other) noexcept;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void up();
    void down();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// How a line names the display server of this session's environment: the
// X server of DISPLAY; the Wayland compositor of WAYLAND_DISPLAY; for a peer
// on the session bus that is the desktop's own display server (GNOME Shell),
// the compositor where WAYLAND_DISPLAY names one, else the X server.
std::string x_server();
std::string wayland_compositor();
std::string session_display();

struct Status {
    // At least one connection is down and none is up.
    bool gone = false;
    // The display of the connection found broken last, while gone.
    std::string description;
};
Status status();

// Calls `changed` after each change of a mark while it lives; on the thread
// that made the change, which must not call back into this module from it.
class Watch {
public:
    explicit Watch(std::function<void()> changed);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    struct Entry;

private:
    std::unique_ptr<Entry> entry_;
};

}  // namespace watchers::display_link
