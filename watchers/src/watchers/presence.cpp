#include "watchers/src/watchers/presence.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "watchers/src/watchers/freedesktop_power_inhibit.h"
#include "watchers/src/watchers/freedesktop_screensaver.h"
#include "watchers/src/watchers/gnome_screensaver.h"

namespace watchers::presence {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers::presence");
    return logger;
}

using Kind = idle::IdleStatus::Kind;

constexpr std::string_view kLogind = "logind session (locked, in the background)";
constexpr std::string_view kGnomeScreenSaver = "GNOME screen saver (locked)";
constexpr std::string_view kFreedesktopScreenSaver = "freedesktop screen saver (locked)";
constexpr std::string_view kGnomeInhibitors = "GNOME session manager (idle inhibitors)";
constexpr std::string_view kPowerInhibitors = "freedesktop power management (inhibitors)";
constexpr std::string_view kLogindSleep = "logind sleep (away while asleep)";

// Keeps what opened, and notes why the rest did not.
template <class T>
void keep(plovik::Result<T> opened, T& slot, std::string_view name, std::vector<SignalReport>& signals) {
    if (opened) {
        slot = std::move(*opened);
        signals.push_back({name, std::nullopt});
    } else {
        log().debug("Presence signal \"{}\" is not there: {}", name, opened.error().message());
        signals.push_back({name, opened.error().message()});
    }
}

// The bus was not there: every source on it is missing for that reason.
void missing(const plovik::Error& error, std::initializer_list<std::string_view> names,
             std::vector<SignalReport>& signals) {
    for (auto name : names) {
        log().debug("Presence signal \"{}\" is not there: {}", name, error.message());
        signals.push_back({name, error.message()});
    }
}

}  // namespace

// The settings decide which sources are opened; a source left closed says nothing.
Presence::Presence(const config::Config& config) : idle_timeout_(config.idle_timeout) {}

Presence::~Presence() = default;

asio::awaitable<std::shared_ptr<Presence>> Presence::open(const config::Config& config) {
    if (!config.away_when_locked && !config.present_while_inhibited && !config.away_while_asleep) co_return nullptr;
    std::shared_ptr<Presence> self(new Presence(config));
    auto& signals = self->signals_;
    const auto executor = co_await asio::this_coro::executor;

    if (config.away_when_locked || config.away_while_asleep) {
        auto system_bus = dbus_connection::Connection::open_system(executor);
        if (system_bus) {
            self->system_bus_ = std::move(*system_bus);
            if (config.away_when_locked) {
                keep(co_await logind_session::Session::open(*self->system_bus_), self->session_, kLogind, signals);
            }
        } else if (config.away_when_locked) {
            missing(system_bus.error(), {kLogind}, signals);
        }
    }

    auto session_bus = dbus_connection::Connection::open_session(executor);
    if (!session_bus) {
        if (config.away_when_locked) {
            missing(session_bus.error(), {kGnomeScreenSaver, kFreedesktopScreenSaver}, signals);
        }
        if (config.present_while_inhibited) {
            missing(session_bus.error(), {kGnomeInhibitors, kPowerInhibitors}, signals);
        }
    } else {
        self->session_bus_ = std::move(*session_bus);
        auto& bus = *self->session_bus_;
        if (config.away_when_locked) {
            keep(co_await gnome_screensaver::follow(bus), self->gnome_screensaver_, kGnomeScreenSaver, signals);
            keep(co_await freedesktop_screensaver::follow(bus), self->freedesktop_screensaver_,
                 kFreedesktopScreenSaver, signals);
        }
        if (config.present_while_inhibited) {
            keep(co_await gnome_session_inhibitors::Inhibitors::follow(bus), self->gnome_inhibitors_,
                 kGnomeInhibitors, signals);
            keep(co_await freedesktop_power_inhibit::follow(bus), self->power_inhibitors_, kPowerInhibitors,
                 signals);
        }
    }
    if (config.away_while_asleep) {
        if (self->system_bus_) {
            keep(co_await logind_sleep::Sleep::open(*self->system_bus_), self->sleep_, kLogindSleep, signals);
        } else {
            signals.push_back({kLogindSleep, "no system bus"});
        }
    }
    if (!self->session_ && !self->sleep_) self->system_bus_.reset();
    co_return self;
}

std::vector<std::string_view> Presence::signals_in_use() const {
    std::vector<std::string_view> names;
    for (const auto& signal : signals_) {
        if (!signal.reason) names.push_back(signal.name);
    }
    return names;
}

bool Presence::in_background() const { return session_ && !session_->active(); }

Presence::Reason Presence::reason() const {
    // Locked is away whatever holds an inhibitor.
    if ((session_ && session_->locked()) || (gnome_screensaver_ && gnome_screensaver_->on()) ||
        (freedesktop_screensaver_ && freedesktop_screensaver_->on())) {
        return Reason::Locked;
    }
    if (in_background()) return Reason::Background;
    if ((gnome_inhibitors_ && gnome_inhibitors_->idle_inhibited()) || (power_inhibitors_ && power_inhibitors_->on())) {
        return Reason::Inhibited;
    }
    return Reason::None;
}

Timestamp Presence::began(Reason reason) const {
    // The earliest of the sources that say so.
    std::optional<Timestamp> first;
    auto take = [&first](bool on, Timestamp since) {
        if (on && (!first || since < *first)) first = since;
    };
    if (reason == Reason::Locked) {
        if (session_) take(session_->locked(), session_->locked_since());
        if (gnome_screensaver_) take(gnome_screensaver_->on(), gnome_screensaver_->since());
        if (freedesktop_screensaver_) take(freedesktop_screensaver_->on(), freedesktop_screensaver_->since());
    } else if (reason == Reason::Background && session_) {
        take(!session_->active(), session_->active_since());
    }
    return first.value_or(kv_models::now_utc());
}

Timestamp Presence::last_change(Reason reason) const {
    Timestamp last{};
    auto take = [&last](Timestamp since) { last = std::max(last, since); };
    switch (reason) {
        case Reason::Locked:
            if (session_) take(session_->locked_since());
            if (gnome_screensaver_) take(gnome_screensaver_->since());
            if (freedesktop_screensaver_) take(freedesktop_screensaver_->since());
            break;
        case Reason::Background:
            if (session_) take(session_->active_since());
            break;
        case Reason::Inhibited:
            if (gnome_inhibitors_) take(gnome_inhibitors_->since());
            if (power_inhibitors_) take(power_inhibitors_->since());
            break;
        case Reason::None:
            break;
    }
    return last;
}

void Presence::log_change(Reason from, Reason to) const {
    switch (to) {
        case Reason::Locked: log().debug("Session locked"); return;
        case Reason::Background: log().debug("Session in the background"); return;
        case Reason::Inhibited: log().debug("Inhibited by an application"); return;
        case Reason::None: break;
    }
    switch (from) {
        case Reason::Locked: log().debug("Session unlocked"); return;
        case Reason::Background: log().debug("Session in front again"); return;
        case Reason::Inhibited: log().debug("No longer inhibited by an application"); return;
        case Reason::None: return;
    }
}

idle::IdleStatus Presence::decide(idle::IdleStatus from_input, Timestamp now) {
    // A wake counts as input: nothing reported after it begins before it.
    const auto woke = sleep_ ? sleep_->woke_at() : std::nullopt;
    if (woke && (!floor_ || *floor_ < *woke)) floor_ = woke;
    const Reason reason = this->reason();
    if (reason != last_reason_) {
        log_change(last_reason_, reason);
        // The end of an override counts as input: nothing reported from now
        // on may begin before it.
        if (last_reason_ != Reason::None) floor_ = std::max(floor_.value_or(Timestamp{}), last_change(last_reason_));
    }

    idle::IdleStatus status;
    switch (reason) {
        case Reason::Locked:
        case Reason::Background:
            if (!reported_idle_) {
                // Away from the lock on, or from the last input if that came first.
                idle_since_ = began(reason);
                if (from_input.kind == Kind::Idle) idle_since_ = std::min(idle_since_, from_input.last_input_time);
                if (floor_) idle_since_ = std::max(idle_since_, *floor_);
            }
            status.kind = Kind::Idle;
            status.last_input_time = idle_since_;
            status.duration = now - idle_since_;
            break;
        case Reason::Inhibited:
            status.kind = Kind::Active;
            status.last_input_time = now;
            floor_ = now;
            break;
        case Reason::None:
            status = from_input;
            if (floor_ && status.last_input_time < *floor_) {
                status.last_input_time = *floor_;
                status.duration = now - *floor_;
                if (status.duration < idle_timeout_) status.kind = Kind::Active;
            }
            if (status.kind == Kind::Active) status.duration = {};
            if (status.kind == Kind::Idle && !reported_idle_) idle_since_ = status.last_input_time;
            break;
    }
    // The first decision is where the run starts, no change.
    status.changed = !std::exchange(first_, false) && (status.kind == Kind::Idle) != reported_idle_;
    reported_idle_ = status.kind == Kind::Idle;
    last_reason_ = reason;
    return status;
}

idle::IdleStatus decide(Presence* presence, idle::IdleStatus from_input, Timestamp now) {
    if (presence == nullptr) return from_input;
    return presence->decide(from_input, now);
}

}  // namespace watchers::presence
