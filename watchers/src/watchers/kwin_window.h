#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "watchers/src/watchers.h"
#include "watchers/src/watchers/dbus_connection.h"
#include "watchers/src/watchers/kwin_callback.h"

// The window watcher for KDE Plasma: a script loaded into KWin calls the agent
// back over D-Bus whenever a window is activated or the active window's title
// changes, and every iteration reports the last window the script named.
namespace watchers::kwin_window {

namespace asio = boost::asio;

inline constexpr std::string_view kPluginName = "plovik_agent";
inline constexpr std::string_view kScriptFileName = "kwin_window.js";

// A whole text "[+|-]digits" in -128..127.
plovik::Result<std::int8_t> parse_major_version(std::string_view text);

struct KWinVersion {
    std::string word;  // the version as KWin writes it, "5.27.5"
    std::int8_t major = 0;
};
// The first "KWin version: " line of KWin's support information.
plovik::Result<KWinVersion> parse_support_information(std::string_view text);

// KDE_SESSION_VERSION when it holds a version.
std::optional<std::int8_t> get_major_version_from_env();

// "/Scripting/Script{}" from version 6 on, "/{}" before.
std::string script_object_path(std::int8_t major_version, std::int32_t number);

// The script as loaded into KWin. Destroying a loaded one unloads it on a
// private event loop, so that it works while the main loop is going away.
class KWinScript {
public:
    explicit KWinScript(std::unique_ptr<dbus_connection::Connection> connection);
    ~KWinScript();
    KWinScript(const KWinScript&) = delete;
    KWinScript& operator=(const KWinScript&) = delete;

    asio::awaitable<plovik::Result<bool>> is_script_loaded();
    asio::awaitable<plovik::Status> load();
    asio::awaitable<plovik::Result<std::int32_t>> get_registered_number(const std::filesystem::path& path);
    asio::awaitable<plovik::Status> start(std::int32_t number);
    asio::awaitable<std::int8_t> get_major_version();
    asio::awaitable<plovik::Result<std::int8_t>> get_major_version_from_dbus();
    asio::awaitable<plovik::Result<bool>> unload();

    // Whether KWin holds the script, so that releasing must unload it.
    bool is_loaded() const { return is_loaded_; }
    // KWin has gone, and the script with it: there is nothing to unload.
    void forget() { is_loaded_ = false; }
    // The session bus has gone: KWin can reach neither the script handle nor
    // the callback object any more.
    bool bus_lost() const { return connection_->is_broken(); }

private:
    std::unique_ptr<dbus_connection::Connection> connection_;
    bool is_loaded_ = false;
};

// One iteration's report of the slot's content.
asio::awaitable<plovik::Status> send_active_window(std::shared_ptr<ReportClient> client,
                                                   std::shared_ptr<ActiveWindowSlot> active_window);

class WindowWatcher : public Watcher {
public:
    static asio::awaitable<plovik::Result<std::unique_ptr<WindowWatcher>>> create(std::shared_ptr<ReportClient> client);

    WindowWatcher(std::unique_ptr<KWinScript> kwin_script, std::unique_ptr<CallbackService> service,
                  std::shared_ptr<ActiveWindowSlot> active_window);
    ~WindowWatcher() override;

    asio::awaitable<plovik::Status> run_iteration(std::shared_ptr<ReportClient> client) override;

private:
    // Destroyed in reverse order: the slot reference, then the callback
    // service, then the script (which unloads it).
    std::unique_ptr<KWinScript> kwin_script_;
    std::unique_ptr<CallbackService> service_;
    std::shared_ptr<ActiveWindowSlot> active_window_;
    // The KWin arrivals whose KWin has the script, and whether its loss has
    // been announced, so that it is announced once rather than every second.
    std::uint64_t arrivals_seen_ = 0;
    bool kwin_gone_ = false;
};

}  // namespace watchers::kwin_window
