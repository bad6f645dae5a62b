#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/error.h"
#include "kv-models/time_text.h"

namespace watchers::idle {

using kv_models::Timestamp;

struct IdleStatus {
    enum class Kind { Idle, Active };
    Kind kind = Kind::Active;
    bool changed = false;
    Timestamp last_input_time;
    std::chrono::nanoseconds duration{0};  // Idle only
};

// The idle state of one idle watcher, fed either by polling (seconds since the
// last input) or reactively (the compositor's idled/resumed events). The
// first status of a tracker is no change: it is where the run starts, not
// a switch from "not idle".
class Tracker {
public:
    Tracker(Timestamp now, std::chrono::nanoseconds idle_timeout);

    plovik::Result<IdleStatus> get_with_last_input(Timestamp now, std::uint32_t seconds_since_input);
    plovik::Result<IdleStatus> get_reactive(Timestamp now);
    // The compositor's events, with the moment they arrived: idle means the
    // last input was one timeout before it.
    void mark_idle(Timestamp now);
    void mark_active(Timestamp now);

private:
    std::chrono::nanoseconds idle_timeout_;
    std::optional<Timestamp> idle_end_;
    Timestamp last_input_time_;
    bool is_idle_ = false;
    bool is_changed_ = false;
    bool first_ = true;  // no status taken yet
};

}  // namespace watchers::idle
