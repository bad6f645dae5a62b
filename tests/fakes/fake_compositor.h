#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace fakes {

// A Wayland compositor for the tests, serving on a thread of its own on a
// socket in a private directory. It announces the globals it is given, and
// sends exactly the events a test asks for, to every client that bound the
// objects concerned; it records what the clients asked of it. All methods may
// be called from any thread, and return once the events are on the wire.
class FakeCompositor {
public:
    struct Global {
        std::string interface;  // e.g. "zwlr_foreign_toplevel_manager_v1"
        std::uint32_t version;
        bool reject = false;  // a bind gets a protocol error instead
    };

    // wl_seat is announced at seat_version too; 0 leaves it out. The socket
    // is made in a private directory, or at `socket_path` when given (the
    // socket of one that ran before, to stand for a restarted compositor).
    explicit FakeCompositor(std::vector<Global> globals, std::uint32_t seat_version = 7, std::string socket_path = {});
    ~FakeCompositor();  // disconnects every client and removes the socket
    FakeCompositor(const FakeCompositor&) = delete;
    FakeCompositor& operator=(const FakeCompositor&) = delete;

    // Absolute path of the socket: a value for WAYLAND_DISPLAY.
    const std::string& socket_path() const;

    // Windows. A new one is announced (toplevel event only) to every bound
    // wlroots manager and foreign-toplevel list; a client that binds later is
    // told of every open window with its title, app id, state and done, and a
    // new COSMIC handle gets the window's state (done is the test's to send).
    int create_window();
    void set_title(int window, const std::string& title);           // wlroots and list handles
    void set_app_id(int window, const std::string& app_id);         // wlroots and list handles
    void set_state(int window, std::vector<std::uint32_t> states);  // wlroots and COSMIC handles
    void send_done(int window);                                     // wlroots and list handles
    void close_window(int window);  // closed; the handles stay until the client destroys them
    void cosmic_done();             // done of every zcosmic_toplevel_info_v1
    void finish_managers();         // finished of every manager, list and info

    // Idle: to every ext-idle-notify notification and KDE idle timeout.
    void send_idled();
    void send_resumed();

    // What the clients asked, in order: "bind <interface> <version>",
    // "get_idle_notification <ms>", "get_input_idle_notification <ms>",
    // "get_idle_timeout <ms>", "get_cosmic_toplevel", "<interface>.<request>"
    // for every other request ("ext_idle_notification_v1.destroy", ...).
    std::vector<std::string> requests() const;
    bool wait_for_request(const std::string& request,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Clients connected now.
    int clients() const;

    struct Impl;

private:
    test_support::TempDir dir_;
    std::string socket_path_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
