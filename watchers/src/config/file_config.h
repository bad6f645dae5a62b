#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "watchers/src/config/defaults.h"
#include "watchers/src/config/filters.h"

namespace watchers::config {

struct ServerConfig {
    std::uint16_t port = defaults::port;
    std::string host = defaults::host();
    std::optional<std::string> api_key;
    bool https = false;
    std::optional<std::string> ca_file;  // a private CA, in place of the system's trust store
};

struct ClientConfig {
    std::uint32_t idle_timeout_seconds = defaults::idle_timeout_seconds;
    std::uint32_t poll_time_idle_seconds = defaults::poll_time_idle_seconds;
    std::uint32_t poll_time_window_seconds = defaults::poll_time_window_seconds;
    std::vector<Filter> filters;
    bool spool = true;
    std::uint32_t spool_max_mib = 64;  // "spool-max-mib", formerly "spool_max_mib"
    bool away_when_locked = true;
    bool present_while_inhibited = true;
    bool away_while_asleep = true;

    std::chrono::nanoseconds get_idle_timeout() const { return std::chrono::seconds(idle_timeout_seconds); }
    std::chrono::nanoseconds get_poll_time_idle() const { return std::chrono::seconds(poll_time_idle_seconds); }
    std::chrono::nanoseconds get_poll_time_window() const { return std::chrono::seconds(poll_time_window_seconds); }
};

// A place in the file; line 0 when the file does not give the value.
struct Place {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// The parsed configuration file: [server], [plovik] and the path it came from.
struct FileConfig {
    ServerConfig server;
    ClientConfig client;
    std::filesystem::path config_file;
    // Said once the logger is installed, which is after the file is read:
    // warnings, and alarms at error level (what exposes the API key).
    std::vector<std::string> warnings;
    std::vector<std::string> alarms;
    Place ca_file_at;

    // A value the command line's settings contradict, named as the reader
    // names its errors: the file, the place, then `what`.
    plovik::Error error_at(const Place& at, std::string_view what) const;

    // Reads the file at `path` (with "~" expanded), or the default file, which
    // is created with the commented template when it does not exist (and
    // `write_missing` is on), along with the directories it needs.
    static plovik::Result<FileConfig> create(const std::optional<std::string>& path, bool write_missing = true);
    // Reads the text of a configuration file; `file` names it in the errors.
    static plovik::Result<FileConfig> parse(std::string_view text, const std::filesystem::path& file);
};

// A key of the file. The reader takes these and no others, and the manual
// lists them.
struct FileKey {
    std::string_view table;  // "server", "plovik" or "plovik.filters"
    std::string_view name;
    std::string_view old_name;  // an older spelling also read, or empty
    std::string default_value;  // as written in the file, "none", or empty where there is no default
    std::string_view option;    // the command-line option that sets it, or empty
    std::string_view meaning;
};
const std::vector<FileKey>& file_keys();

// The template written on first start, with the defaults filled in.
std::string config_template();

// The user's configuration directory ($XDG_CONFIG_HOME if absolute, else
// ~/.config).
std::optional<std::filesystem::path> user_config_dir();

}  // namespace watchers::config
