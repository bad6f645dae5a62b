#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"

namespace plovik {

// The user's home directory: $HOME when set and not empty, else the password
// database's entry for this user.
std::optional<std::filesystem::path> home_dir();

// Creates the directory and its missing parents, each one made 0700 whatever
// the umask (what goes below them is private); existing ones are left as they are.
Status make_private_dirs(const std::filesystem::path& dir);

}  // namespace plovik
