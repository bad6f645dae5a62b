#include "watchers/src/config/file_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/dirs.h"
#include "common/log.h"
#include "common/utf8.h"
#include "watchers/src/config/toml_file.h"

namespace watchers::config {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::config::file_config");
    return logger;
}

std::optional<fs::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}

std::unexpected<plovik::Error> io_error(int code) { return plovik::fail(plovik::errno_text(code)); }

// The file path and whether it is the default location (the only one that is
// ever created).
struct Location {
    fs::path file;
    bool is_default = false;
};

plovik::Result<Location> locate(const std::optional<std::string>& given) {
    if (!given) {
        const auto dir = user_config_dir();
        if (!dir) return plovik::fail("Config directory is unknown");
        return Location{*dir / "plovik" / "config.toml", true};
    }
    const std::string& path = *given;
    if (path == "~" || path.starts_with("~/")) {
        const auto home = plovik::home_dir();
        if (!home) return plovik::fail("Home directory is not found");
        const auto rest = path.find_first_not_of('/', 1);
        return Location{rest == std::string::npos ? *home : *home / path.substr(rest), false};
    }
    return Location{fs::path(path), false};
}

plovik::Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return io_error(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The I/O error, said together with the path it happened on.
plovik::Status io_error_at(std::string_view what, const fs::path& path, int code) {
    return plovik::fail(io_error(code).error().context(fmt::format("Failed to {} {}", what, path.string())));
}

// Each missing directory up to the file's is made private: the last one holds
// the file with the API key, and XDG asks 0700 of the directories it names.
plovik::Status make_directories(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return io_error_at("create the config directory", *it, errno);
        }
    }
    return {};
}

plovik::Status create_file(const fs::path& file) {
    if (auto made = make_directories(file.parent_path()); !made) return made;
    log().debug("Creading config at {}", file.string());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return io_error_at("create the config file", file, errno);
    // The API key is kept in this file: private whatever the umask says.
    plovik::Status status = ::fchmod(fd, 0600) == 0 ? write_all(fd, config_template()) : io_error(errno);
    if (::close(fd) != 0 && status) status = io_error(errno);
    if (!status) return plovik::fail(status.error().context(fmt::format("Failed to write the config file {}", file.string())));
    return status;
}

// A path as a shell word, for a command the user is told to run.
std::string shell_word(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
                             std::string::npos) {
        return text;
    }
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::none: break;
    }
    return "nothing";
}

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// How far apart two keys are, in single-character edits.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known key a mistyped or shortened one most likely meant, if any is close.
std::optional<std::string_view> closest(std::string_view unknown, const std::vector<std::string_view>& known) {
    std::optional<std::string_view> best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const std::string_view candidate : known) {
        const std::size_t distance = edit_distance(unknown, candidate);
        const bool near = distance <= std::max<std::size_t>(2, candidate.size() / 4);
        const bool part = unknown.size() >= 4 && (candidate.starts_with(unknown) || unknown.starts_with(candidate));
        if ((near || part) && distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

// The known names of a table of the file, older spellings included.
std::vector<std::string_view> known_in(std::string_view table) {
    std::vector<std::string_view> names;
    for (const FileKey& key : file_keys()) {
        if (key.table != table) continue;
        names.push_back(key.name);
        if (!key.old_name.empty()) names.push_back(key.old_name);
    }
    return names;
}

plovik::Error invalid(const std::string& file, const Place& at, std::string_view what) {
    if (at.line == 0) return plovik::Error(fmt::format("Invalid config file {}: {}", file, what));
    return plovik::Error(fmt::format("Invalid config file {}: line {}, column {}: {}", file, at.line, at.column, what));
}

// Reads the parsed document into the records, naming the file, the place and
// the key of the first value that does not fit. Every key the reader looks
// up is a known key of its table; whatever else a table holds is a mistake.
class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    std::unexpected<plovik::Error> error(const toml::source_position& at, std::string_view what) const {
        return plovik::fail(invalid(file_, {at.line, at.column}, what));
    }

    plovik::Result<FileConfig> document(const toml::table& doc) const {
        FileConfig config;
        std::string ignored;
        if (auto s = read(doc, "config_file", ignored); !s) return std::unexpected(s.error());
        auto server = table(doc, "server");
        if (!server) return std::unexpected(server.error());
        if (*server != nullptr) {
            if (auto s = read_server(**server, config); !s) return std::unexpected(s.error());
            if (auto s = only_known(**server, "in [server]", known_in("server")); !s) return std::unexpected(s.error());
        }
        auto client = table(doc, "plovik");
        if (!client) return std::unexpected(client.error());
        if (*client != nullptr) {
            if (auto s = read_client(**client, config.client); !s) return std::unexpected(s.error());
            if (auto s = only_known(**client, "in [plovik]", known_in("plovik")); !s) return std::unexpected(s.error());
        }
        if (auto s = only_known(doc, "at the top level", known_[&doc], true); !s) return std::unexpected(s.error());
        return config;
    }

private:
    std::unexpected<plovik::Error> key_error(const toml::node& node, std::string_view key, std::string_view what) const {
        return error(node.source().begin, fmt::format("key \"{}\": {}", key, what));
    }

    std::unexpected<plovik::Error> wrong_type(const toml::node& node, std::string_view key, std::string_view expected) const {
        return key_error(node, key, fmt::format("expected {}, found {}", expected, type_name(node)));
    }

    // The node under the key, which becomes a known key of the table.
    const toml::node* lookup(const toml::table& table, std::string_view key) const {
        known_[&table].push_back(key);
        return table.get(key);
    }

    // The first key of the table, in file order, that is not known: for the
    // top level, one no lookup asked for; in the tables, one not in the list
    // of keys.
    plovik::Status only_known(const toml::table& table, std::string_view where,
                              const std::vector<std::string_view>& known, bool top = false) const {
        const toml::key* first = nullptr;
        for (const auto& [key, node] : table) {
            if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
            if (first == nullptr || before(key.source().begin, first->source().begin)) first = &key;
        }
        if (first == nullptr) return {};
        const std::string_view name = first->str();
        const bool is_table = top && table.get(name)->is_table();
        std::string what = is_table ? fmt::format("unknown table [{}]", name)
                                    : fmt::format("unknown key \"{}\" {}", name, where);
        if (const auto hint = closest(name, known)) {
            what += is_table ? fmt::format("; did you mean [{}]?", *hint) : fmt::format("; did you mean \"{}\"?", *hint);
        }
        return error(first->source().begin, what);
    }

    // The table under the key, or null when the key is missing.
    plovik::Result<const toml::table*> table(const toml::table& parent, std::string_view key) const {
        const toml::node* node = lookup(parent, key);
        if (node == nullptr) return nullptr;
        if (!node->is_table()) return wrong_type(*node, key, "a table");
        return node->as_table();
    }

    plovik::Status read(const toml::table& table, std::string_view key, std::string& out) const {
        const toml::node* node = lookup(table, key);
        if (node == nullptr) return {};
        const auto* value = node->as_string();
        if (value == nullptr) return wrong_type(*node, key, "a string");
        out = value->get();
        return {};
    }

    plovik::Status read(const toml::table& table, std::string_view key, std::optional<std::string>& out) const {
        if (table.get(key) == nullptr) {
            lookup(table, key);
            return {};
        }
        std::string value;
        if (auto s = read(table, key, value); !s) return s;
        out = std::move(value);
        return {};
    }

    plovik::Status read(const toml::table& table, std::string_view key, bool& out) const {
        const toml::node* node = lookup(table, key);
        if (node == nullptr) return {};
        const auto* value = node->as_boolean();
        if (value == nullptr) return wrong_type(*node, key, "a boolean");
        out = value->get();
        return {};
    }

    template <class Unsigned>
    plovik::Status read(const toml::table& table, std::string_view key, Unsigned& out) const {
        const toml::node* node = lookup(table, key);
        if (node == nullptr) return {};
        const auto* value = node->as_integer();
        if (value == nullptr) return wrong_type(*node, key, "an integer");
        const std::int64_t number = value->get();
        if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<Unsigned>::max()) {
            return key_error(*node, key,
                             fmt::format("value {} is out of range for an unsigned {}-bit integer", number,
                                         std::numeric_limits<Unsigned>::digits));
        }
        out = static_cast<Unsigned>(number);
        return {};
    }

    // A polling period or the idle timeout: a period of 0 would poll without
    // pause, a timeout of 0 makes every moment away.
    plovik::Status read_seconds(const toml::table& table, std::string_view key, std::string_view what,
                                std::uint32_t& out) const {
        if (auto s = read(table, key, out); !s) return s;
        if (out == 0) return key_error(*table.get(key), key, fmt::format("the {} must be at least 1 second", what));
        return {};
    }

    // A key that has a second, older spelling; both at once is a mistake.
    template <class T>
    plovik::Status read_either(const toml::table& table, std::string_view key, std::string_view old_key, T& out) const {
        const toml::node* current = lookup(table, key);
        const toml::node* old = lookup(table, old_key);
        if (current != nullptr && old != nullptr) {
            const bool current_last = before(old->source().begin, current->source().begin);
            return key_error(current_last ? *current : *old, current_last ? key : old_key,
                             fmt::format("given twice, as \"{}\" and as \"{}\"", key, old_key));
        }
        return read(table, current != nullptr || old == nullptr ? key : old_key, out);
    }

    plovik::Status read_server(const toml::table& table, FileConfig& config) const {
        ServerConfig& server = config.server;
        if (auto s = read(table, "port", server.port); !s) return s;
        if (auto s = read(table, "host", server.host); !s) return s;
        if (auto s = read(table, "https", server.https); !s) return s;
        if (auto s = read(table, "ca-file", server.ca_file); !s) return s;
        if (const toml::node* node = table.get("ca-file")) {
            config.ca_file_at = {node->source().begin.line, node->source().begin.column};
        }
        return read_either(table, "api-key", "api_key", server.api_key);
    }

    plovik::Status read_client(const toml::table& table, ClientConfig& client) const {
        if (auto s = read_seconds(table, "idle-timeout-seconds", "idle timeout", client.idle_timeout_seconds); !s)
            return s;
        if (auto s = read_seconds(table, "poll-time-idle-seconds", "period", client.poll_time_idle_seconds); !s)
            return s;
        if (auto s = read_seconds(table, "poll-time-window-seconds", "period", client.poll_time_window_seconds); !s)
            return s;
        if (auto s = read(table, "spool", client.spool); !s) return s;
        if (auto s = read_either(table, "spool-max-mib", "spool_max_mib", client.spool_max_mib); !s) return s;
        if (auto s = read(table, "away-when-locked", client.away_when_locked); !s) return s;
        if (auto s = read(table, "present-while-inhibited", client.present_while_inhibited); !s) return s;
        if (auto s = read(table, "away-while-asleep", client.away_while_asleep); !s) return s;
        const toml::node* node = lookup(table, "filters");
        if (node == nullptr) return {};
        const toml::array* array = node->as_array();
        if (array == nullptr) return wrong_type(*node, "filters", "an array of tables");
        for (const toml::node& element : *array) {
            const toml::table* rule = element.as_table();
            if (rule == nullptr) return wrong_type(element, "filters", "a table in the array");
            auto filter = read_filter(*rule);
            if (!filter) return std::unexpected(filter.error());
            client.filters.push_back(std::move(*filter));
        }
        return {};
    }

    plovik::Result<Filter> read_filter(const toml::table& table) const {
        Filter filter;
        const std::pair<const char*, const char*> fields[] = {{"match-app-id", "replace-app-id"},
                                                              {"match-title", "replace-title"}};
        for (const auto& [match_key, replace_key] : fields) {
            const bool app_id = match_key == fields[0].first;
            std::optional<Regex>& match = app_id ? filter.match_app_id : filter.match_title;
            std::optional<std::string>& replacement = app_id ? filter.replace_app_id : filter.replace_title;
            std::optional<std::string> pattern;
            if (auto s = read(table, match_key, pattern); !s) return std::unexpected(s.error());
            auto regex = string_to_regex(pattern);
            if (!regex) return key_error(*table.get(match_key), match_key, regex.error().message());
            match = std::move(*regex);
            if (auto s = read(table, replace_key, replacement); !s) return std::unexpected(s.error());
            if (match && replacement) {
                if (auto s = check_references(*match, *replacement); !s) {
                    return key_error(*table.get(replace_key), replace_key,
                                     fmt::format("{}, which \"{}\" does not have", s.error().message(), match_key));
                }
            }
        }
        if (auto s = only_known(table, "in a filter", known_in("plovik.filters")); !s) return std::unexpected(s.error());
        // Such a rule would never apply: a hide rule written so would let
        // through what it was written to hide.
        if (!filter.match_app_id && !filter.match_title) {
            return error(table.source().begin, "a filter needs \"match-app-id\" or \"match-title\"");
        }
        return filter;
    }

    std::string file_;
    mutable std::map<const toml::table*, std::vector<std::string_view>> known_;
};

}  // namespace

plovik::Error FileConfig::error_at(const Place& at, std::string_view what) const {
    return invalid(config_file.string(), at, what);
}

plovik::Result<FileConfig> FileConfig::parse(std::string_view text, const fs::path& file) {
    const Reader reader(file.string());
    auto doc = parse_toml(text, file);
    if (!doc) return plovik::fail(fmt::format("Invalid config file {}: {}", file.string(), doc.error().message()));
    auto config = reader.document(*doc);
    if (config) config->config_file = file;
    return config;
}

std::optional<fs::path> user_config_dir() {
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    if (auto dir = env_path("XDG_CONFIG_HOME"); dir && dir->is_absolute()) return dir;
    if (auto home = plovik::home_dir()) return *home / ".config";
    return std::nullopt;
}

const std::vector<FileKey>& file_keys() {
    static const std::vector<FileKey> keys = [] {
        const ServerConfig server;
        const ClientConfig client;
        const auto text = [](const auto& value) { return fmt::format("{}", value); };
        return std::vector<FileKey>{
            {"server", "port", "", text(server.port), "--port", "The server's port."},
            {"server", "host", "", fmt::format("\"{}\"", server.host), "--host",
             "The server's host name or address; an IPv6 address in brackets."},
            {"server", "api-key", "api_key", "none", "--api-key",
             "The API key for the server, sent as a bearer token. Without one, the key of the server's own "
             "configuration is used when the server is on this machine."},
            {"server", "https", "", text(server.https), "--https",
             "Reach the server over HTTPS, its certificate checked against the system's trust store."},
            {"server", "ca-file", "", "none", "--ca-file",
             "CA certificates (PEM) to check the server's certificate with, in place of the system's trust store; "
             "only with https = true."},
            {"plovik", "idle-timeout-seconds", "", text(client.idle_timeout_seconds), "--idle-timeout",
             "Seconds without input after which the user is away (\"afk\"); at least 1."},
            {"plovik", "poll-time-idle-seconds", "", text(client.poll_time_idle_seconds), "--poll-time-idle",
             "Seconds between idle heartbeats; at least 1."},
            {"plovik", "poll-time-window-seconds", "", text(client.poll_time_window_seconds), "--poll-time-window",
             "Seconds between window heartbeats; at least 1."},
            {"plovik", "spool", "", text(client.spool), "--no-spool",
             "Keep the heartbeats the server cannot take on disk, and deliver them once it takes them again."},
            {"plovik", "spool-max-mib", "spool_max_mib", text(client.spool_max_mib), "",
             "The most the kept heartbeats may take on disk, in MiB; past it the oldest go."},
            {"plovik", "away-when-locked", "", text(client.away_when_locked), "--away-when-locked",
             "Count a locked session, or one in the background, as away at once."},
            {"plovik", "present-while-inhibited", "", text(client.present_while_inhibited),
             "--present-while-inhibited",
             "Count the user as present while an application inhibits idle (a video playing)."},
            {"plovik", "away-while-asleep", "", text(client.away_while_asleep), "--away-while-asleep",
             "Count the time the machine sleeps (suspended or hibernated) as away."},
            {"plovik", "filters", "", "", "", "The filter rules, each a [[plovik.filters]] table."},
            {"plovik.filters", "match-app-id", "", "", "", "A pattern the application id must match."},
            {"plovik.filters", "match-title", "", "", "", "A pattern the title must match."},
            {"plovik.filters", "replace-app-id", "", "", "", "The application id sent in place of the real one."},
            {"plovik.filters", "replace-title", "", "", "", "The title sent in place of the real one."},
        };
    }();
    return keys;
}

std::string config_template() {
    const ServerConfig server;
    const ClientConfig client;
    return fmt::format(
        "# The commented values are the defaults on the file creation\n"
        "[server]\n"
        "# port = {}\n"
        "# host = \"{}\"\n"
        "# api-key = \"\"\n"
        "# https = {}\n"
        "# ca-file = \"\"\n"
        "\n"
        "[plovik]\n"
        "# Without input for idle-timeout-seconds the user is away: the record says \"afk\",\n"
        "# and \"not-afk\" while the user is present.\n"
        "# idle-timeout-seconds={}\n"
        "# poll-time-idle-seconds={}\n"
        "# poll-time-window-seconds={}\n"
        "# spool={}\n"
        "# spool-max-mib={}\n"
        "# away-when-locked={}\n"
        "# present-while-inhibited={}\n"
        "# away-while-asleep={}\n"
        "\n"
        "# Add as many filters as needed. The first matching filter stops the replacement.\n"
        "# There should be at least 1 match field. A filter without a replace field hides\n"
        "# every window it matches: nothing is sent for it.\n"
        "# Matches are case sensitive regular expressions between implicit ^ and $, e.g.\n"
        "# - \".\" matches 1 any character\n"
        "# - \".*\" matches any number of any characters\n"
        "# - \".+\" matches 1 or more any characters.\n"
        "# - \"word\" is an exact match.\n"
        "# [[plovik.filters]]\n"
        "# match-app-id = \"navigator\"\n"
        "# match-title = \".*Firefox.*\"\n"
        "# replace-app-id = \"firefox\"\n"
        "# replace-title = \"Unknown\"\n"
        "\n"
        "# Use captures for app-id or title in the regular form to use parts of the original text\n"
        "# (parentheses for a capture, $1, $2 etc for each capture).\n"
        "# The example rule removes the changed file indicator from the title in Visual Studio Code:\n"
        "# \"\u25cf file_config - plovik - Visual Studio Code\" to \"file_config - plovik - Visual Studio Code\".\n"
        "# [[plovik.filters]]\n"
        "# match-app-id = \"code\"\n"
        "# match-title = \"\u25cf (.*)\"\n"
        "# replace-title = \"$1\"\n",
        server.port, server.host, server.https, client.idle_timeout_seconds, client.poll_time_idle_seconds,
        client.poll_time_window_seconds, client.spool, client.spool_max_mib, client.away_when_locked,
        client.present_while_inhibited, client.away_while_asleep);
}

plovik::Result<FileConfig> FileConfig::create(const std::optional<std::string>& path, bool write_missing) {
    auto location = locate(path);
    if (!location) return std::unexpected(location.error());
    const fs::path& file = location->file;

    struct stat metadata {};
    if (::stat(file.c_str(), &metadata) != 0) {
        const int code = errno;
        if (!location->is_default) {
            return plovik::fail(plovik::Error(fmt::format("Config file is not accessible at {}", file.string()),
                                              plovik::Error(plovik::errno_text(code))));
        }
        FileConfig config;
        config.config_file = file;
        if (!write_missing) return config;
        // The defaults need no file: an account whose configuration cannot be
        // written still runs.
        if (auto created = create_file(file); !created) {
            config.warnings.push_back(fmt::format("{}; running with the default settings", created.error().full_text()));
        }
        return config;
    }

    log().debug("Reading config at {}", file.string());
    auto text = read_config_text(file);
    if (!text) return plovik::fail(plovik::Error(fmt::format("Impossible to read config file {}", file.string()), text.error()));
    auto config = parse(text->text, file);
    if (!config) return config;
    config->config_file = file;
    const bool has_key = config->server.api_key && !config->server.api_key->empty();
    if (has_key && (text->metadata.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        config->alarms.push_back(fmt::format(
            "The config file {} holds an API key and other users can read it; make it private with: chmod 600 {}",
            file.string(), shell_word(file.string())));
    }
    return config;
}

}  // namespace watchers::config
