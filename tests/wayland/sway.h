#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace wayland_test {

// The real sway, headless, in a private XDG_RUNTIME_DIR. It refuses to run as
// root, so it runs as an unprivileged account made for the tests if missing;
// its windows are foot terminals run as the same account.
class Sway {
public:
    Sway();
    ~Sway();
    Sway(const Sway&) = delete;
    Sway& operator=(const Sway&) = delete;

    // Absolute path of its Wayland socket, for WAYLAND_DISPLAY.
    const std::string& socket_path() const { return socket_path_; }

    // Returns once the window is in sway's tree; a new window takes the focus.
    void open_window(const std::string& app_id, const std::string& title);
    void focus(const std::string& app_id);
    // sway's own idle inhibitor for the window: "open" while it is open,
    // "none" to take it back.
    void inhibit_idle(const std::string& app_id, const std::string& mode);
    // Shows the workspace of that name, made empty if it is new.
    void show_workspace(const std::string& name);
    // A key press through the virtual keyboard protocol: input that ends idleness.
    void press_key();
    void kill();
    // Suspends sway (SIGSTOP), as a stuck compositor would be, and lets it
    // go on (SIGCONT).
    void stop();
    void resume();

private:
    std::string swaymsg(const std::vector<std::string>& arguments);
    std::vector<std::string> as_user(std::vector<std::string> argv) const;

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    test_support::TempDir runtime_dir_;
    std::unique_ptr<test_support::Process> sway_;
    std::vector<std::unique_ptr<test_support::Process>> windows_;
    std::string socket_path_;
    std::string ipc_path_;
};

}  // namespace wayland_test
