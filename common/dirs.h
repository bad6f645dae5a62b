#pragma once

#include <filesystem>
#include <optional>

namespace plovik {

// The user's home directory: $HOME when set and not empty, else the password
// database's entry for this user.
std::optional<std::filesystem::path> home_dir();

}  // namespace plovik
