#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "tests/support/support.h"

namespace gnome_shell_test {

using Env = std::map<std::string, std::optional<std::string>>;

// Debian's GNOME Shell, headless with one virtual monitor, on a private
// session bus and a private (empty) system bus, in a scratch home. The given
// extension folders are installed in the home's extension folder before the
// shell starts; those named in `enabled` are enabled then. Once it is up,
// the overview that the shell opens at start is closed, so that new windows
// get the focus.
class GnomeShell {
public:
    struct Options {
        std::vector<std::filesystem::path> extensions;
        std::vector<std::string> enabled;
    };
    explicit GnomeShell(Options options);
    ~GnomeShell();
    GnomeShell(const GnomeShell&) = delete;
    GnomeShell& operator=(const GnomeShell&) = delete;

    // Whether Debian's gnome-shell is installed at all.
    static bool available();

    const std::string& session_bus() const { return session_bus_; }
    std::string wayland_socket() const;
    const std::string& x11_display() const { return x11_display_; }
    std::string xauthority() const;
    // What the shell has written (its journal lines land here).
    std::string log() const;
    const std::filesystem::path& home() const { return home_; }

    // The extension's "Get", its text; throws sdbus::Error on an error reply.
    std::string get_focused_window();
    // Alt+Tab through Mutter's remote-desktop input: focus the previous window.
    void alt_tab();
    // Runs gnome-extensions with the arguments; its exit status.
    int gnome_extensions(std::vector<std::string> arguments, std::string* output = nullptr);
    // The environment a client of this session runs in.
    Env client_env() const;

private:
    void start_bus(std::unique_ptr<test_support::Process>& daemon, std::vector<std::string> argv,
                   std::string& address);
    void set_overview(bool active);

    test_support::TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path runtime_;
    Env env_;
    std::unique_ptr<test_support::Process> system_bus_daemon_;
    std::unique_ptr<test_support::Process> session_bus_daemon_;
    std::string system_bus_;
    std::string session_bus_;
    std::unique_ptr<test_support::Process> shell_;
    std::string x11_display_;
    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<sdbus::IProxy> extension_;
    std::unique_ptr<sdbus::IProxy> remote_session_;
};

// A GTK window of its own process in the shell's session, on Wayland or X11.
class TestWindow {
public:
    enum class Backend { Wayland, X11 };
    TestWindow(const GnomeShell& shell, Backend backend, std::string wm_class, const std::string& title);
    ~TestWindow();  // closes the window
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    void set_title(const std::string& title);
    int pid() const { return process_->pid(); }
    const std::string& wm_class() const { return wm_class_; }

private:
    void command(const std::string& line);

    std::string wm_class_;
    test_support::TempDir dir_;
    int commands_ = -1;
    std::unique_ptr<test_support::Process> process_;
};

}  // namespace gnome_shell_test
