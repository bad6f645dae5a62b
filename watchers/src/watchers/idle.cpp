#include "watchers/src/watchers/idle.h"

#include <algorithm>
#include <limits>

#include "common/log.h"

namespace watchers::idle {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers::idle");
    return logger;
}

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Times far outside any clock reading; arithmetic that leaves them is an error.
constexpr auto kMin = Timestamp(nanoseconds(std::numeric_limits<nanoseconds::rep>::min()));
constexpr auto kMax = Timestamp(nanoseconds(std::numeric_limits<nanoseconds::rep>::max()));

plovik::Result<Timestamp> minus(Timestamp time, nanoseconds span) {
    if (span > nanoseconds::zero() ? time < kMin + span : time > kMax + span) {
        return plovik::fail("Time is out of range");
    }
    return time - span;
}

}  // namespace

Tracker::Tracker(Timestamp now, nanoseconds idle_timeout)
    : idle_timeout_(idle_timeout), last_input_time_(now) {}

plovik::Result<IdleStatus> Tracker::get_with_last_input(Timestamp now, std::uint32_t seconds_since_input) {
    const auto since = seconds(seconds_since_input);
    auto last_input = minus(now, since);
    if (!last_input) return std::unexpected(std::move(last_input.error()));
    last_input_time_ = *last_input;

    const auto timeout = std::chrono::duration_cast<seconds>(idle_timeout_).count();
    const bool below = static_cast<long long>(seconds_since_input) < timeout;
    IdleStatus status;
    status.last_input_time = last_input_time_;
    if (is_idle_) {
        if (below) {
            log().debug("No longer idle");
            is_idle_ = false;
            status.kind = IdleStatus::Kind::Active;
            status.changed = true;
        } else {
            status.kind = IdleStatus::Kind::Idle;
            status.changed = is_changed_;
            status.duration = now - last_input_time_;
        }
    } else if (below) {
        status.kind = IdleStatus::Kind::Active;
        status.changed = is_changed_;
    } else {
        log().debug("Idle again");
        is_idle_ = true;
        status.kind = IdleStatus::Kind::Idle;
        status.changed = true;
        status.duration = now - last_input_time_;
    }
    is_changed_ = false;
    return status;
}

plovik::Result<IdleStatus> Tracker::get_reactive(Timestamp now) {
    IdleStatus status;
    if (is_idle_) {
        status.kind = IdleStatus::Kind::Idle;
        status.changed = is_changed_;
        status.last_input_time = last_input_time_;
        status.duration = now - last_input_time_;
    } else {
        auto earliest = minus(now, idle_timeout_);
        if (!earliest) return std::unexpected(std::move(earliest.error()));
        last_input_time_ = std::max(*earliest, last_input_time_);
        if (idle_end_ && last_input_time_ < *idle_end_) last_input_time_ = *idle_end_;
        status.kind = IdleStatus::Kind::Active;
        status.changed = is_changed_;
        status.last_input_time = last_input_time_;
    }
    is_changed_ = false;
    return status;
}

void Tracker::mark_idle() {
    log().debug("Idle again");
    is_idle_ = true;
    is_changed_ = true;
}

void Tracker::mark_active(Timestamp now) {
    log().debug("No longer idle");
    last_input_time_ = now;
    idle_end_ = now;
    is_idle_ = false;
    is_changed_ = true;
}

}  // namespace watchers::idle
