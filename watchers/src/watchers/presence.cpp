#include "watchers/src/watchers/presence.h"

#include <algorithm>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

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

// The bus was not there: every source on it is missing for that reason.
void missing(const plovik::Error& error, std::initializer_list<std::string_view> names,
             std::vector<SignalReport>& signals) {
    for (auto name : names) {
        log().debug("Presence signal \"{}\" is not there: {}", name, error.message());
        signals.push_back({name, error.message()});
    }
}

}  // namespace

Presence::Presence(const config::Config& config, asio::any_io_executor executor, std::function<void()> changed)
    : idle_timeout_(config.idle_timeout), executor_(std::move(executor)), changed_(std::move(changed)) {}

Presence::~Presence() {
    // An opening under way ends now rather than at its peer's answer.
    for (auto& follow : follows_) {
        if (follow->opening) follow->cancel.emit(asio::cancellation_type::terminal);
    }
}

void Presence::changed() const {
    if (changed_) changed_();
}

template <class T>
asio::awaitable<void> Presence::add_source(std::string_view name, std::string destination,
                                           std::shared_ptr<dbus_connection::Connection> bus, Opener<T> open,
                                           std::unique_ptr<T> Presence::*slot) {
    const std::size_t index = follows_.size();
    auto& entry = *follows_.emplace_back(std::make_unique<Follow>());
    entry.signal = signals_.size();
    signals_.push_back({name, std::nullopt});
    entry.destination = std::move(destination);
    entry.reopen = [this, index, bus, open, slot] {
        asio::co_spawn(executor_, keep_open(weak_from_this(), index, bus, open, slot),
                       asio::bind_cancellation_slot(follows_[index]->cancel.slot(), asio::detached));
    };
    // Before the first opening, so that a peer arriving meanwhile is not missed.
    auto owner = dbus_connection::on_owner_changed(
        *bus, entry.destination, [this, index](bool has_owner) { owner_changed(index, has_owner); });
    if (owner) entry.owner = std::move(*owner);
    entry.opening = true;
    co_await keep_open(weak_from_this(), index, std::move(bus), open, slot);
}

template <class T>
asio::awaitable<void> Presence::keep_open(std::weak_ptr<Presence> weak, std::size_t index,
                                          std::shared_ptr<dbus_connection::Connection> bus, Opener<T> open,
                                          std::unique_ptr<T> Presence::*slot) {
    // Out of the bus's dispatch, which may be what called for the opening:
    // the source's objects are replaced below.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    while (true) {
        std::function<void()> changed;
        if (auto self = weak.lock()) {
            self->follows_[index]->again = false;
            changed = [presence = self.get()] { presence->changed(); };
        } else {
            co_return;
        }
        // Not held over the wait: the presence may end meanwhile.
        auto opened = co_await open(*bus, std::move(changed));
        auto self = weak.lock();
        if (!self) co_return;
        auto& entry = *self->follows_[index];
        auto& signal = self->signals_[entry.signal];
        const bool was_in_use = !signal.reason;
        if (opened) {
            (*self).*slot = std::move(*opened);
            if (!was_in_use) log().debug("Following the presence signal \"{}\"", signal.name);
            signal.reason = std::nullopt;
        } else {
            ((*self).*slot).reset();
            log().debug("Presence signal \"{}\" is not there: {}", signal.name, opened.error().message());
            signal.reason = opened.error().message();
        }
        if (!entry.again) {
            entry.opening = false;
            // What the source says now counts now (a locker that comes up locked).
            self->changed();
            co_return;
        }
    }
}

void Presence::owner_changed(std::size_t index, bool has_owner) {
    auto& entry = *follows_[index];
    if (!has_owner) {
        // The source's own subscription has taken back what it said.
        auto& signal = signals_[entry.signal];
        log().debug("Presence signal \"{}\": {} left the bus", signal.name, entry.destination);
        signal.reason = fmt::format("{} left the bus", entry.destination);
        return;
    }
    if (std::exchange(entry.opening, true)) {
        entry.again = true;
        return;
    }
    entry.reopen();
}

asio::awaitable<std::shared_ptr<Presence>> Presence::open(const config::Config& config,
                                                          std::function<void()> changed) {
    if (!config.away_when_locked && !config.present_while_inhibited && !config.away_while_asleep) co_return nullptr;
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Presence> self(new Presence(config, executor, std::move(changed)));
    auto& signals = self->signals_;

    if (config.away_when_locked || config.away_while_asleep) {
        auto system_bus = dbus_connection::Connection::open_system(executor);
        if (system_bus) {
            self->system_bus_ = std::move(*system_bus);
            if (config.away_when_locked) {
                co_await self->add_source(kLogind, "org.freedesktop.login1", self->system_bus_,
                                          &logind_session::Session::open, &Presence::session_);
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
        const auto& bus = self->session_bus_;
        if (config.away_when_locked) {
            co_await self->add_source(kGnomeScreenSaver, "org.gnome.ScreenSaver", bus, &gnome_screensaver::follow,
                                      &Presence::gnome_screensaver_);
            co_await self->add_source(kFreedesktopScreenSaver, "org.freedesktop.ScreenSaver", bus,
                                      &freedesktop_screensaver::follow, &Presence::freedesktop_screensaver_);
        }
        if (config.present_while_inhibited) {
            co_await self->add_source(kGnomeInhibitors, "org.gnome.SessionManager", bus,
                                      &gnome_session_inhibitors::Inhibitors::follow, &Presence::gnome_inhibitors_);
            co_await self->add_source(kPowerInhibitors, "org.freedesktop.PowerManagement.Inhibit", bus,
                                      &freedesktop_power_inhibit::follow, &Presence::power_inhibitors_);
        }
    }
    if (config.away_while_asleep) {
        // Opened once: logind is there from boot, and its signal reaches us
        // whenever it comes.
        plovik::Result<std::unique_ptr<logind_sleep::Sleep>> opened = std::unexpected(plovik::Error("no system bus"));
        if (self->system_bus_) opened = co_await logind_sleep::Sleep::open(*self->system_bus_);
        if (opened) {
            self->sleep_ = std::move(*opened);
            signals.push_back({kLogindSleep, std::nullopt});
        } else {
            log().debug("Presence signal \"{}\" is not there: {}", kLogindSleep, opened.error().message());
            signals.push_back({kLogindSleep, opened.error().message()});
        }
    }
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
