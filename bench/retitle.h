#pragma once

#include <xcb/xcb.h>

// For the "window changing at every tick" workloads: a connection of its own
// that gives the active window a new _NET_WM_NAME before each iteration, and
// waits until the server has handled it, so that the iteration meets the
// change. Agent and floor run the very same step, so it costs both alike.
namespace bench {

class Retitler {
public:
    Retitler();
    ~Retitler();
    Retitler(const Retitler&) = delete;
    Retitler& operator=(const Retitler&) = delete;

    // The next of two titles, in turn; false when the server is gone.
    bool next();

private:
    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
    xcb_atom_t name_ = 0;
    xcb_atom_t utf8_ = 0;
    unsigned long count_ = 0;
};

}  // namespace bench
