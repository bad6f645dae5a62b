#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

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
class Presence {
public:
    // Opens the sources the settings ask for; each that is missing is left
    // out with a debug line. Null when both settings are off: then nothing
    // is opened at all.
    static asio::awaitable<std::shared_ptr<Presence>> open(const config::Config& config);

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

    Presence(const config::Config& config);
    Reason reason() const;
    // The moment the current reason began, and when the reason's sources
    // last changed (its end, once it is over).
    Timestamp began(Reason reason) const;
    Timestamp last_change(Reason reason) const;
    void log_change(Reason from, Reason to) const;

    std::chrono::nanoseconds idle_timeout_;

    std::unique_ptr<dbus_connection::Connection> system_bus_;
    std::unique_ptr<dbus_connection::Connection> session_bus_;
    // After the connections: the sources' proxies go first.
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
