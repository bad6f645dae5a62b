#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "src/control.h"
#include "watchers/src/config/config.h"

namespace plovik::config {

using watchers::config::Config;

// Help, version or a usage error: already printed; the process ends with it.
struct CliExit {
    int status = 0;
};

using CliResult = std::expected<Config, std::variant<plovik::Error, CliExit>>;

// Parses the command line, loads the configuration file, installs the logger
// and takes the API key given on the command line, in KV_API_KEY or in the
// file (what needs a name looked up is left to settle_api_key). A command to
// a running agent is put in `command`.
CliResult from_cli(int argc, const char* const* argv, plovik::control::Command* command = nullptr);

// Every local user can read a process's arguments: a key given with
// --api-key is overwritten there, the settings read from a copy taken before
// (KV_API_KEY and the file are the private ways).
void hide_api_key(int argc, char** argv);

// The same settings read again from the file, the command line's on top;
// for a running agent, whose logger is installed already.
plovik::Result<Config> reread(const std::vector<std::string>& arguments);

plovik::Status setup_logger(std::uint8_t verbosity);

// Trimmed of Unicode white space; nullopt when nothing remains.
std::optional<std::string> normalize(std::string_view text);

namespace asio = boost::asio;

// How long a name's lookup may take before the host counts as remote.
inline constexpr std::chrono::milliseconds kLookupLimit = std::chrono::seconds(5);

// Whether the server host is this machine (loopback or unspecified addresses,
// or a name that resolves only to loopback addresses). An address is judged
// at once; a name is looked up without holding up the loop, and one with no
// answer within the limit counts as remote.
asio::awaitable<bool> is_local(std::string host, std::chrono::milliseconds limit = kLookupLimit);

// The key given on the command line or in KV_API_KEY, else the file's.
std::optional<std::string> resolve_api_key(const std::optional<std::string>& cli_key,
                                           const std::optional<std::string>& file_key);

// What turns on whether the server is this machine, for the agent: without a
// key, the local server's own key (awaited: every request carries it); with
// one over plain HTTP to another machine, a warning (for a name, said when
// the lookup answers, while the agent goes on).
asio::awaitable<void> settle_api_key(Config& config);

}  // namespace plovik::config
