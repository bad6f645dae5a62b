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

// The window watcher for KDE Plasma: a script loaded into KWin calls the agent
// back over D-Bus whenever a window is activated or the active window's title
// changes, and every iteration reports the last window the script named.
namespace watchers::kwin_window {

namespace asio = boost::asio;

inline constexpr std::string_view kKWinBusName = "org.kde.KWin";
inline constexpr std::string_view kPluginName = "plovik_agent";
inline constexpr std::string_view kScriptFileName = "kwin_window.js";
inline constexpr std::string_view kCallbackBusName = "com._q7x9.Plovik";
inline constexpr std::string_view kCallbackObjectPath = "/com/_q7x9/Plovik";
inline constexpr std::string_view kCallbackInterface = "com._q7x9.Plovik";

// The last window the script reported.
struct ActiveWindow {
    std::string resource_class;
    std::string resource_name;
    std::string caption;

    bool operator==(const ActiveWindow&) const = default;
};

// A lock for coroutines that run on different threads' event loops. A waiter
// resumes on its own executor; cancelling it while it waits takes it out of
// the queue, so a cancelled iteration never ends up holding the lock.
class AsyncMutex {
    struct State;

public:
    // Ownership of the lock; released when destroyed.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard();
        explicit operator bool() const { return state_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    // Waits for the lock; throws operation_aborted when cancelled while waiting.
    asio::awaitable<Guard> lock();

private:
    std::shared_ptr<State> state_;
};

// The slot shared by the watcher (main loop) and the callback object (its own
// thread). Its content is reachable only while the lock is held.
class ActiveWindowSlot {
public:
    class Locked {
    public:
        std::optional<ActiveWindow>& window() { return *window_; }

    private:
        friend class ActiveWindowSlot;
        Locked(AsyncMutex::Guard guard, std::optional<ActiveWindow>& window)
            : guard_(std::move(guard)), window_(&window) {}
        AsyncMutex::Guard guard_;
        std::optional<ActiveWindow>* window_;
    };

    asio::awaitable<Locked> lock();

private:
    AsyncMutex mutex_;
    std::optional<ActiveWindow> window_;
};

// What "NotifyActiveWindow" does once the call has been accepted.
class ActiveWindowInterface {
public:
    explicit ActiveWindowInterface(std::shared_ptr<ActiveWindowSlot> active_window)
        : active_window_(std::move(active_window)) {}

    asio::awaitable<void> notify_active_window(std::string caption, std::string resource_class,
                                               std::string resource_name);

private:
    std::shared_ptr<ActiveWindowSlot> active_window_;
};

// The script that KWin runs, built from the callback names above.
std::string script_text();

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

private:
    std::unique_ptr<dbus_connection::Connection> connection_;
    bool is_loaded_ = false;
};

class CallbackService;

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
};

}  // namespace watchers::kwin_window
