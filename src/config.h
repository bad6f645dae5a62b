#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "src/control/commands.h"
#include "watchers/src/config/config.h"

namespace plovik::config {

using watchers::config::Config;

// Help, version or a usage error: already printed; the process ends with it.
struct CliExit {
    int status = 0;
};

using CliResult = std::expected<Config, std::variant<plovik::Error, CliExit>>;

// Parses the command line, loads the configuration file, installs the logger
// and resolves the API key. A command to a running agent is put in `command`.
CliResult from_cli(int argc, const char* const* argv, plovik::control::Command* command = nullptr);

// The same settings read again from the file, the command line's on top;
// for a running agent, whose logger is installed already.
plovik::Result<Config> reread(int argc, const char* const* argv);

plovik::Status setup_logger(std::uint8_t verbosity);

// Trimmed of Unicode white space; nullopt when nothing remains.
std::optional<std::string> normalize(std::string_view text);

// Whether the server host is this machine (loopback or unspecified addresses,
// or a name that resolves only to loopback addresses).
bool is_local(std::string_view host);

std::optional<std::string> resolve_api_key(const std::optional<std::string>& cli_key,
                                           const std::optional<std::string>& file_key, const std::string& host);

}  // namespace plovik::config
