#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace plovik::control {

// Where a pause is kept across restarts of the agent for this server.
std::optional<std::filesystem::path> pause_file(std::string_view host, std::uint16_t port);

// The pause file holds "until <Unix seconds>" or "until resumed".
struct KeptPause {
    std::optional<std::chrono::system_clock::time_point> until;
};

// The pause an earlier run left; nothing when there is no file.
plovik::Result<std::optional<KeptPause>> read_pause(const std::filesystem::path& path);

// Written aside and renamed, so that a crash never leaves half a file.
plovik::Status write_pause(const std::filesystem::path& path, const KeptPause& pause);

}  // namespace plovik::control
