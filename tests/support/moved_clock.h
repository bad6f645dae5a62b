#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "kv-models/time_text.h"

namespace test_support {

// The agent's wall clock, for as long as this lives: the system's, moved by
// an offset the test sets, while the steady clock goes on as it does. A
// move of the offset is the system clock being set.
class MovedClock {
public:
    MovedClock() { kv_models::wall_clock = &now; }
    ~MovedClock() {
        kv_models::wall_clock = nullptr;
        offset_ns() = 0;
    }
    MovedClock(const MovedClock&) = delete;
    MovedClock& operator=(const MovedClock&) = delete;

    void move(std::chrono::nanoseconds by) { offset_ns() += by.count(); }

private:
    static std::atomic<std::int64_t>& offset_ns() {
        static std::atomic<std::int64_t> offset{0};
        return offset;
    }
    static kv_models::Timestamp now() {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
               std::chrono::nanoseconds(offset_ns().load());
    }
};

}  // namespace test_support
