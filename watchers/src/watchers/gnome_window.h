#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "watchers/src/watchers.h"
#include "watchers/src/watchers/dbus_connection.h"
#include "watchers/src/watchers/display_link.h"

namespace watchers::gnome_window {

// The uuid of the project's own GNOME Shell extension (gnome-extension/),
// named in the advice given when it is not running.
inline constexpr const char* kExtensionUuid = "focused-window@plovik";

// The focused window as GNOME Shell's focused-window extension describes it;
// both fields are empty when no window has the focus.
struct WindowData {
    std::string title;
    std::string wm_class;

    bool operator==(const WindowData&) const = default;
};

// Decodes the extension's JSON: one object with the text fields "title" and
// "wm_class" (other keys ignored, none given twice), then only white space.
// The error (without the reply around it) names what is wrong.
plovik::Result<WindowData> parse_window_data(std::string_view json);

class WindowWatcher final : public Watcher {
public:
    // Connects to the session bus and asks the extension once; in a GNOME
    // Wayland session the shell gets three chances to bring it up.
    static asio::awaitable<plovik::Result<std::unique_ptr<WindowWatcher>>> create(std::shared_ptr<ReportClient> client);

    asio::awaitable<plovik::Status> run_iteration(std::shared_ptr<ReportClient> client) override;
    const display_link::Link* link() const override { return &link_; }

    // One "Get" call, decoded.
    asio::awaitable<plovik::Result<WindowData>> get_window_data();

private:
    WindowWatcher(std::unique_ptr<dbus_connection::Connection> connection, std::unique_ptr<sdbus::IProxy> proxy);
    static asio::awaitable<plovik::Result<std::unique_ptr<WindowWatcher>>> load();

    asio::awaitable<plovik::Status> send_active_window(ReportClient& client);

    std::string last_title_;
    std::string last_app_id_;
    // Set while the extension's object is gone, so that its loss and its
    // return are each announced once rather than every second or never.
    bool extension_gone_ = false;
    bool shell_gone_ = false;  // the same for the shell itself leaving the bus
    // The shell is the display server: up while it answers, down while it
    // is off the bus.
    display_link::Link link_{display_link::session_display()};
    std::unique_ptr<dbus_connection::Connection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;  // after connection_: goes first
};

}  // namespace watchers::gnome_window
