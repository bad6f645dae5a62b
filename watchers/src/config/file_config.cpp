#include "watchers/src/config/file_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/dirs.h"
#include "common/log.h"
#include "common/utf8.h"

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

plovik::Status create_file(const fs::path& file) {
    // The directory holds the file with the API key: private, as the XDG base
    // directory rules ask of the directories they name.
    if (::mkdir(file.parent_path().c_str(), 0700) != 0 && errno != EEXIST) {
        return io_error_at("create the config directory", file.parent_path(), errno);
    }
    log().debug("Creading config at {}", file.string());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return io_error_at("create the config file", file, errno);
    // The API key is kept in this file: private whatever the umask says.
    plovik::Status status = ::fchmod(fd, 0600) == 0 ? write_all(fd, config_template()) : io_error(errno);
    if (::close(fd) != 0 && status) status = io_error(errno);
    if (!status) return plovik::fail(status.error().context(fmt::format("Failed to write the config file {}", file.string())));
    return status;
}

plovik::Result<std::string> read_text(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_error(errno);
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int code = errno;
            ::close(fd);
            return io_error(code);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!plovik::is_valid_utf8(text)) return plovik::fail("the file is not valid UTF-8 text");
    return text;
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

// Reads the parsed document into the records, naming the file, the place and
// the key of the first value that does not fit.
class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    std::unexpected<plovik::Error> error(const toml::source_position& at, std::string_view what) const {
        if (at.line == 0) return plovik::fail(fmt::format("Invalid config file {}: {}", file_, what));
        return plovik::fail(fmt::format("Invalid config file {}: line {}, column {}: {}", file_, at.line, at.column, what));
    }

    plovik::Result<FileConfig> document(const toml::table& doc) const {
        FileConfig config;
        std::string ignored;
        if (auto s = read(doc, "config_file", ignored); !s) return std::unexpected(s.error());
        auto server = table(doc, "server");
        if (!server) return std::unexpected(server.error());
        if (*server != nullptr) {
            if (auto s = read_server(**server, config.server); !s) return std::unexpected(s.error());
        }
        auto client = table(doc, "plovik");
        if (!client) return std::unexpected(client.error());
        if (*client != nullptr) {
            if (auto s = read_client(**client, config.client); !s) return std::unexpected(s.error());
        }
        return config;
    }

private:
    std::unexpected<plovik::Error> key_error(const toml::node& node, std::string_view key, std::string_view what) const {
        return error(node.source().begin, fmt::format("key \"{}\": {}", key, what));
    }

    std::unexpected<plovik::Error> wrong_type(const toml::node& node, std::string_view key, std::string_view expected) const {
        return key_error(node, key, fmt::format("expected {}, found {}", expected, type_name(node)));
    }

    // The table under the key, or null when the key is missing.
    plovik::Result<const toml::table*> table(const toml::table& parent, std::string_view key) const {
        const toml::node* node = parent.get(key);
        if (node == nullptr) return nullptr;
        if (!node->is_table()) return wrong_type(*node, key, "a table");
        return node->as_table();
    }

    plovik::Status read(const toml::table& table, std::string_view key, std::string& out) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) return {};
        const auto* value = node->as_string();
        if (value == nullptr) return wrong_type(*node, key, "a string");
        out = value->get();
        return {};
    }

    plovik::Status read(const toml::table& table, std::string_view key, std::optional<std::string>& out) const {
        if (table.get(key) == nullptr) return {};
        std::string value;
        if (auto s = read(table, key, value); !s) return s;
        out = std::move(value);
        return {};
    }

    plovik::Status read(const toml::table& table, std::string_view key, bool& out) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) return {};
        const auto* value = node->as_boolean();
        if (value == nullptr) return wrong_type(*node, key, "a boolean");
        out = value->get();
        return {};
    }

    template <class Unsigned>
    plovik::Status read(const toml::table& table, std::string_view key, Unsigned& out) const {
        const toml::node* node = table.get(key);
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

    plovik::Status read_server(const toml::table& table, ServerConfig& server) const {
        if (auto s = read(table, "port", server.port); !s) return s;
        if (auto s = read(table, "host", server.host); !s) return s;
        const toml::node* dash = table.get("api-key");
        const toml::node* underscore = table.get("api_key");
        if (dash != nullptr && underscore != nullptr) {
            const bool dash_last = before(underscore->source().begin, dash->source().begin);
            return key_error(dash_last ? *dash : *underscore, dash_last ? "api-key" : "api_key",
                             "the API key is given twice, as \"api-key\" and as \"api_key\"");
        }
        if (auto s = read(table, "https", server.https); !s) return s;
        if (auto s = read(table, "ca-file", server.ca_file); !s) return s;
        return read(table, dash != nullptr ? "api-key" : "api_key", server.api_key);
    }

    plovik::Status read_client(const toml::table& table, ClientConfig& client) const {
        if (auto s = read(table, "idle-timeout-seconds", client.idle_timeout_seconds); !s) return s;
        if (auto s = read(table, "poll-time-idle-seconds", client.poll_time_idle_seconds); !s) return s;
        if (auto s = read(table, "poll-time-window-seconds", client.poll_time_window_seconds); !s) return s;
        if (auto s = read(table, "spool", client.spool); !s) return s;
        if (auto s = read(table, "spool_max_mib", client.spool_max_mib); !s) return s;
        if (auto s = read(table, "away-when-locked", client.away_when_locked); !s) return s;
        if (auto s = read(table, "present-while-inhibited", client.present_while_inhibited); !s) return s;
        const toml::node* node = table.get("filters");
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
        for (const auto& [key, field] : {std::pair{"match-app-id", &filter.match_app_id},
                                         std::pair{"match-title", &filter.match_title}}) {
            std::optional<std::string> pattern;
            if (auto s = read(table, key, pattern); !s) return std::unexpected(s.error());
            auto regex = string_to_regex(pattern);
            if (!regex) return key_error(*table.get(key), key, regex.error().message());
            *field = std::move(*regex);
        }
        if (auto s = read(table, "replace-app-id", filter.replace_app_id); !s) return std::unexpected(s.error());
        if (auto s = read(table, "replace-title", filter.replace_title); !s) return std::unexpected(s.error());
        return filter;
    }

    std::string file_;
};

}  // namespace

plovik::Result<FileConfig> FileConfig::parse(std::string_view text, const fs::path& file) {
    const Reader reader(file.string());
    toml::table doc;
    try {
        doc = toml::parse(text, std::string_view(file.native()));
    } catch (const toml::parse_error& e) {
        return reader.error(e.source().begin, e.description());
    }
    return reader.document(doc);
}

std::optional<fs::path> user_config_dir() {
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    if (auto dir = env_path("XDG_CONFIG_HOME"); dir && dir->is_absolute()) return dir;
    if (auto home = plovik::home_dir()) return *home / ".config";
    return std::nullopt;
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
        "# idle-timeout-seconds={}\n"
        "# poll-time-idle-seconds={}\n"
        "# poll-time-window-seconds={}\n"
        "# spool={}\n"
        "# spool_max_mib={}\n"
        "# away-when-locked={}\n"
        "# present-while-inhibited={}\n"
        "\n"
        "# Add as many filters as needed. The first matching filter stops the replacement.\n"
        "# There should be at least 1 match field, and at least 1 replace field.\n"
        "# Matches are case sensitive regular expressions between implici ^ and $, e.g.\n"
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
        client.present_while_inhibited);
}

plovik::Result<FileConfig> FileConfig::create(const std::optional<std::string>& path) {
    auto location = locate(path);
    if (!location) return std::unexpected(location.error());
    const fs::path& file = location->file;

    struct stat metadata {};
    if (::stat(file.c_str(), &metadata) != 0) {
        if (!location->is_default) return plovik::fail(fmt::format("Config file is not accessible at {}", file.string()));
        if (auto created = create_file(file); !created) return std::unexpected(created.error());
        FileConfig config;
        config.config_file = file;
        return config;
    }

    log().debug("Reading config at {}", file.string());
    auto text = read_text(file);
    if (!text) return plovik::fail(plovik::Error(fmt::format("Impossible to read config file {}", file.string()), text.error()));
    auto config = parse(*text, file);
    if (!config) return config;
    config->config_file = file;
    return config;
}

}  // namespace watchers::config
