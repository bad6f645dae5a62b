#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include "common/callback_operation.h"
#include "common/error.h"
#include "watchers/src/watchers.h"

// The KWin watcher's callback side: the object that the script in KWin calls
// whenever a window is activated or the active window's title changes, the
// service that serves it on a thread of its own, the slot it fills and the
// script text that calls it.
namespace spdlog {
class logger;
}

namespace watchers::kwin_window {

namespace asio = boost::asio;

// The module's one log target, for both of its files.
spdlog::logger& log();

inline constexpr std::string_view kKWinBusName = "org.kde.KWin";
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

// A lock for coroutines that run on different threads' event loops: a
// channel of capacity one, claimed by sending a message into it and released
// by taking the message back out. A waiter resumes on its own executor; one
// cancelled while it waits leaves the channel's queue, so a cancelled
// iteration never ends up holding the lock.
class SlotLock {
public:
    // Ownership of the lock; released when destroyed. It must not outlive
    // the lock.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { release(); }
        explicit operator bool() const { return lock_ != nullptr; }

    private:
        friend class SlotLock;
        explicit Guard(SlotLock* lock) : lock_(lock) {}
        void release();
        SlotLock* lock_ = nullptr;
    };

    SlotLock() = default;
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

    // Waits for the lock; throws when cancelled while waiting.
    asio::awaitable<Guard> lock();

private:
    // The channel's service lives in an execution context; completions go to
    // each waiter's own executor, so this context never runs.
    asio::io_context context_{1};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_{context_, 1};
};

// Whether KWin is on the bus, and how many times a new KWin has taken its
// name since the service started: each new one has to be given the script.
struct KWinPresence {
    bool on_bus = true;
    std::uint64_t arrivals = 0;
};

// The slot shared by the watcher (main loop) and the callback object (its own
// thread). Its content is reachable only while the lock is held.
class ActiveWindowSlot {
public:
    class Locked {
    public:
        std::optional<ActiveWindow>& window() { return slot_->window_; }
        KWinPresence& presence() { return slot_->presence_; }

    private:
        friend class ActiveWindowSlot;
        Locked(SlotLock::Guard guard, ActiveWindowSlot& slot) : guard_(std::move(guard)), slot_(&slot) {}
        SlotLock::Guard guard_;
        ActiveWindowSlot* slot_;
    };

    asio::awaitable<Locked> lock();

private:
    SlotLock lock_;
    std::optional<ActiveWindow> window_;
    KWinPresence presence_;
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

// The callback object on the session bus, served by a thread with its own
// loop and connection; stopped and joined when destroyed.
class CallbackService {
public:
    // Returns once the service owns its name, or with the error that stopped
    // it; when another process owns the name, another agent is using KWin in
    // this session, and the error's debug form is kInUseByAgent.
    static asio::awaitable<plovik::Result<std::unique_ptr<CallbackService>>> start(
        std::shared_ptr<ActiveWindowSlot> slot);

    ~CallbackService();
    CallbackService(const CallbackService&) = delete;
    CallbackService& operator=(const CallbackService&) = delete;

private:
    CallbackService() = default;

    void serve(std::shared_ptr<ActiveWindowSlot> slot, plovik::Completion<plovik::Status> ready);

    asio::io_context io_{1};
    std::thread thread_;
};

}  // namespace watchers::kwin_window
