#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>

#include "tests/support/support.h"

namespace x11_test {

// A private X server: Xvfb on a display number nobody uses, without TCP,
// stopped by pid when the fixture goes.
class Xvfb {
public:
    // Extra arguments go to Xvfb as they are ("-extension", "MIT-SCREEN-SAVER").
    explicit Xvfb(std::vector<std::string> extra_args = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }  // ":<n>"
    int number() const { return number_; }
    std::filesystem::path socket_path() const;
    // What the running server wrote to standard error (with "-audit 2", a
    // line for each client that connects or disconnects).
    std::string log() const;

    // Ends the server the way a crash would (SIGKILL) and waits until it is gone.
    void kill();
    // Starts it again on the same display number and waits until it answers.
    void restart();
    // Suspends the server (SIGSTOP), as a stuck or swapped-out one would be,
    // and lets it go on (SIGCONT).
    void stop();
    void resume();

private:
    bool start(int number);
    void clear_leftovers() const;

    std::vector<std::string> extra_args_;
    int number_ = -1;
    std::string display_;
    std::unique_ptr<test_support::Process> process_;
};

// A window manager that keeps _NET_ACTIVE_WINDOW itself, in a scratch HOME so
// that no user configuration is read. Ready once it manages the windows mapped.
class Openbox {
public:
    explicit Openbox(const std::string& display);
    ~Openbox() = default;

private:
    test_support::TempDir home_;
    std::unique_ptr<test_support::Process> process_;
};

// The test's own connection: makes windows with chosen properties, sets the
// active window, moves the focus and fakes input.
class DisplayClient {
public:
    explicit DisplayClient(const std::string& display);
    ~DisplayClient();
    DisplayClient(const DisplayClient&) = delete;
    DisplayClient& operator=(const DisplayClient&) = delete;

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return root_; }
    xcb_atom_t atom(std::string_view name);

    // A mapped top-level window; the properties are set only when given.
    struct WindowSpec {
        std::optional<std::string> wm_class = std::nullopt;  // raw bytes, type STRING, format 8
        std::optional<std::string> title = std::nullopt;     // _NET_WM_NAME, type UTF8_STRING
    };
    xcb_window_t create_window(const WindowSpec& window_spec);
    void destroy_window(xcb_window_t window);

    void set_property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
                      std::string_view bytes);
    void set_title(xcb_window_t window, std::string_view title);
    // _NET_ACTIVE_WINDOW on the root, as a window manager would write it.
    void set_active_window(xcb_window_t window);
    // Asks the window manager to activate the window, as a pager would, and
    // waits until it has; false when it did not.
    bool activate(xcb_window_t window);
    void set_input_focus(xcb_window_t window);
    // Pointer motion through XTest: resets the screen saver's idle time.
    void fake_input();
    // _NET_ACTIVE_WINDOW of the root, or 0 while there is none.
    xcb_window_t active_window();
    // Whether a window manager has taken over the root and announced itself.
    bool window_manager_running();
    // Waits until the server has handled every request sent so far.
    void sync();

private:
    xcb_window_t window_property(std::string_view name);  // of the root

    xcb_connection_t* connection_;
    xcb_window_t root_;
    int motion_ = 0;
};

}  // namespace x11_test
