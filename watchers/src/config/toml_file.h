#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/error.h"

// Reading a TOML file that anyone may have put in place: the agent's own and
// the activity server's. Everything a parse could choke on is refused first.
namespace watchers::config {

inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
inline constexpr std::size_t kMaxNesting = 64;

struct ConfigText {
    std::string text;
    struct stat metadata {};
};

// The whole file, if it is a regular file of at most kMaxConfigBytes of UTF-8
// text. Opening never waits (a FIFO is refused, not read).
plovik::Result<ConfigText> read_config_text(const std::filesystem::path& file);

// The parsed document; the error's message is "line L, column C: what", or
// just what for an error without a place. Tables, arrays and dotted keys
// nested deeper than kMaxNesting are refused before the parser sees them.
plovik::Result<toml::table> parse_toml(std::string_view text, const std::filesystem::path& file);

}  // namespace watchers::config
