#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kv_models {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The wall clock the agent reads: the system's, or the one a test sets here.
inline Timestamp (*wall_clock)() = nullptr;

inline Timestamp now_utc() {
    if (wall_clock != nullptr) return wall_clock();
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// RFC 3339 in UTC with the shortest exact fraction of 0, 3, 6 or 9 digits:
// 2024-05-01T09:30:00Z, 2024-05-01T09:30:00.123Z, ...000000001Z.
std::string rfc3339(Timestamp time);
// The same, added to the end of the text.
void append_rfc3339(std::string& out, Timestamp time);
// The most that write_rfc3339 writes.
inline constexpr std::size_t rfc3339_room = 30;
// The same written at `out`, which has that room; returns the end.
char* write_rfc3339(char* out, Timestamp time);

// "%Y-%m-%d %H:%M:%S" in UTC, for log lines.
std::string utc_seconds_text(Timestamp time);

}  // namespace kv_models
