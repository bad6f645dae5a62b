#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "kv-models/time_text.h"
#include "watchers/src/config/config.h"
#include "watchers/src/watchers/dbus_connection.h"
#include "watchers/src/watchers/dbus_flag.h"
#include "watchers/src/watchers/gnome_session_inhibitors.h"
#include "watchers/src/watchers/idle.h"
#include "watchers/src/watchers/logind_session.h"
#include "watchers/src/watchers/logind_sleep.h"

namespace watchers::presence {

namespace asio = boost::asio;
using kv_models::Timestamp;

// One signal of the session and whether it works here.
struct SignalReport {
    std::string_view name;
    std::optional<std::string> reason;  // why it is not there; nullopt when in use
};

// Whether the user is in front of the session, from more than input: a
// locked session or one in the background is away at once, an application's
// idle inhibitor keeps the user present. The idle watchers ask it before
// they report; every source is optional.
class Presence : public std::enable_shared_from_this<Presence> {
public:
    // Opens the sources the settings ask for; each that is missing is left
    // out with a debug line, and followed once its name appears on the bus
    // (a locker that starts after the agent, or again after a restart).
    // `changed` is called when a source changes (a lock, an unlock, a
    // session switch, an inhibitor), at the moment it is heard. Null when
    // both settings are off: then nothing is opened at all.
    static asio::awaitable<std::shared_ptr<Presence>> open(const config::Config& config,
                                                           std::function<void()> changed = {});

    // The status to report instead of the one from input alone.
    idle::IdleStatus decide(idle::IdleStatus from_input, Timestamp now);

    // Another session is in front: this one's windows are not reported.
    bool in_background() const;

    // Every source the settings ask for, with why it is missing.
    const std::vector<SignalReport>& signals() const { return signals_; }
    // The names of the sources in use in this session.
    std::vector<std::string_view> signals_in_use() const;
    // logind's word on sleep, when it is followed.
    logind_sleep::Sleep* sleep() const { return sleep_.get(); }

    ~Presence();

private:
    enum class Reason { None, Locked, Background, Inhibited };

    // How a source is followed: the name it has on its bus, whose changes
    // of hands open it again, and whether an opening is under way.
    struct Follow {
        std::size_t signal;  // its line in signals_
        std::string destination;
        std::unique_ptr<sdbus::IProxy> owner;
        std::function<void()> reopen;
        bool opening = false;
        bool again = false;  // its name changed hands during the opening
        asio::cancellation_signal cancel;
    };
    template <class T>
    using Opener = asio::awaitable<plovik::Result<std::unique_ptr<T>>> (*)(dbus_connection::Connection&,
                                                                           std::function<void()>);

    Presence(const config::Config& config, asio::any_io_executor executor, std::function<void()> changed);
    // Lists the source, opens it and follows its name from now on.
    template <class T>
    asio::awaitable<void> add_source(std::string_view name, std::string destination,
                                     std::shared_ptr<dbus_connection::Connection> bus, Opener<T> open,
                                     std::unique_ptr<T> Presence::*slot);
    // Opens the source into its slot until no change of hands is left to answer.
    template <class T>
    static asio::awaitable<void> keep_open(std::weak_ptr<Presence> weak, std::size_t index,
                                           std::shared_ptr<dbus_connection::Connection> bus, Opener<T> open,
                                           std::unique_ptr<T> Presence::*slot);
    void owner_changed(std::size_t index, bool has_owner);
    void changed() const;
    Reason reason() const;
    // The moment the current reason began, and when the reason's sources
    // last changed (its end, once it is over).
    Timestamp began(Reason reason) const;
    Timestamp last_change(Reason reason) const;
    void log_change(Reason from, Reason to) const;

    std::chrono::nanoseconds idle_timeout_;
    asio::any_io_executor executor_;
    std::function<void()> changed_;

    // Shared with the openings under way, which may end after the presence.
    std::shared_ptr<dbus_connection::Connection> system_bus_;
    std::shared_ptr<dbus_connection::Connection> session_bus_;
    // After the connections: the sources' proxies go first.
    std::vector<std::unique_ptr<Follow>> follows_;
    std::unique_ptr<logind_session::Session> session_;
    std::unique_ptr<dbus_flag::Flag> gnome_screensaver_;
    std::unique_ptr<dbus_flag::Flag> freedesktop_screensaver_;
    std::unique_ptr<gnome_session_inhibitors::Inhibitors> gnome_inhibitors_;
    std::unique_ptr<dbus_flag::Flag> power_inhibitors_;
    std::unique_ptr<logind_sleep::Sleep> sleep_;
    std::vector<SignalReport> signals_;

    Reason last_reason_ = Reason::None;
    bool reported_idle_ = false;
    bool first_ = true;               // nothing decided yet
    Timestamp idle_since_;            // start of the "afk" being reported
    std::optional<Timestamp> floor_;  // end of the last override: counts as input
};

// What an idle watcher reports: the status from input, corrected by the
// presence signals where there are any.
idle::IdleStatus decide(Presence* presence, idle::IdleStatus from_input, Timestamp now);

}  // namespace watchers::presence
