#include "watchers/src/watchers/idle.h"

#include <algorithm>
#include <limits>
#include <utility>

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

// What a reading in whole seconds leaves open about the last input.
constexpr nanoseconds kReadingStep = seconds(1);
// Readings of one input differ by at most that step; past this, the clock
// stepped (or an input came between readings further apart than the timeout).
constexpr nanoseconds kSameInput = seconds(2);

}  // namespace

Tracker::Tracker(Timestamp now, nanoseconds idle_timeout)
    : idle_timeout_(idle_timeout), last_input_time_(now) {}

plovik::Result<IdleStatus> Tracker::get_with_last_input(Timestamp now, std::uint32_t seconds_since_input) {
    auto read = minus(now, seconds(seconds_since_input));
    if (!read) return std::unexpected(std::move(read.error()));
    const auto timeout = std::chrono::duration_cast<seconds>(idle_timeout_).count();
    const bool idle = static_cast<long long>(seconds_since_input) >= timeout;
    const bool first = std::exchange(first_, false);
    if (first && idle) {
        // The run before reported this idle span too, from a reading that
        // whole seconds put up to a second after the input: starting one
        // step later joins its "afk" event instead of overlapping it.
        *read = std::min(*read + kReadingStep, now);
        log().debug("Idle at start");
    } else if (idle && is_idle_ && *read - last_input_time_ <= kSameInput && last_input_time_ - *read <= kSameInput) {
        // The same input read again, which whole seconds move back and forth:
        // an "afk" heartbeat that starts before its event would start another.
        // A clock step moves it further, and is taken.
        *read = last_input_time_;
    }
    last_input_time_ = *read;

    IdleStatus status;
    status.kind = idle ? IdleStatus::Kind::Idle : IdleStatus::Kind::Active;
    status.last_input_time = last_input_time_;
    if (idle) status.duration = now - last_input_time_;
    if (first) {
        status.changed = false;
    } else if (idle != is_idle_) {
        log().debug(idle ? "Idle again" : "No longer idle");
        status.changed = true;
    } else {
        status.changed = is_changed_;
    }
    is_idle_ = idle;
    is_changed_ = false;
    return status;
}

plovik::Result<IdleStatus> Tracker::get_reactive(Timestamp now) {
    IdleStatus status;
    // The wall clock may have been set back since an event: no input is later than now.
    last_input_time_ = std::min(last_input_time_, now);
    if (is_idle_) {
        status.kind = IdleStatus::Kind::Idle;
        status.last_input_time = last_input_time_;
        status.duration = now - last_input_time_;
    } else {
        auto earliest = minus(now, idle_timeout_);
        if (!earliest) return std::unexpected(std::move(earliest.error()));
        last_input_time_ = std::max(*earliest, last_input_time_);
        if (idle_end_ && last_input_time_ < *idle_end_) last_input_time_ = std::min(*idle_end_, now);
        status.kind = IdleStatus::Kind::Active;
        status.last_input_time = last_input_time_;
    }
    const bool first = std::exchange(first_, false);
    status.changed = is_changed_ && !first;
    is_changed_ = false;
    return status;
}

void Tracker::mark_idle(Timestamp now) {
    log().debug("Idle again");
    // The compositor says idle one timeout after the last input.
    if (auto input = minus(now, idle_timeout_)) {
        last_input_time_ = idle_end_ ? std::max(*input, std::min(*idle_end_, now)) : *input;
    }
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
