#include "src/config.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/log.h"
#include "common/name_lookup.h"
#include "common/utf8.h"
#include "watchers/src/config/file_config.h"
#include "watchers/src/config/toml_file.h"

namespace plovik::config {
namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("plovik::config");
    return logger;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::optional<std::string> kv_hub_api_key() {
    const auto dir = watchers::config::user_config_dir();
    if (!dir) {
        log().warn("Config directory not found");
        return std::nullopt;
    }
    const auto path = *dir / "korvel" / "kv-hub" / "config.toml";
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0 && errno == ENOENT) return std::nullopt;
    auto text = watchers::config::read_config_text(path);
    if (!text) {
        log().warn("Failed to read {}: {}", path.string(), text.error().full_text());
        return std::nullopt;
    }
    auto parsed = watchers::config::parse_toml(text->text, path);
    if (!parsed) {
        log().warn("Failed to parse TOML at {}: {}", path.string(), parsed.error().message());
        return std::nullopt;
    }
    const toml::table& table = *parsed;
    const auto* auth_node = table.get("auth");
    if (auth_node == nullptr) return std::nullopt;
    const auto* auth = auth_node->as_table();
    const toml::node* key_node = auth != nullptr ? auth->get("api_key") : nullptr;
    if (auth == nullptr || (key_node != nullptr && !key_node->is_string())) {
        log().warn("Failed to parse TOML at {}", path.string());
        return std::nullopt;
    }
    std::optional<std::string> key;
    if (key_node != nullptr) key = normalize(key_node->as_string()->get());
    if (!key) {
        log().debug("No API key found in the local kv-hub configuration");
        return std::nullopt;
    }
    log().info("Loaded API key from kv-hub config");
    return key;
}

}  // namespace

std::optional<std::string> normalize(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto cp = plovik::decode_utf8(text.substr(begin));
        if (!cp || !is_white_space(cp->value)) break;
        begin += cp->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto cp = plovik::decode_utf8(text.substr(start, end - start));
        if (!cp || cp->length != end - start || !is_white_space(cp->value)) break;
        end = start;
    }
    if (begin == end) return std::nullopt;
    return std::string(text.substr(begin, end - begin));
}

namespace {

// Whether the host is this machine, when its form alone tells: an address
// (the brackets and white space already taken off); nullopt for a name.
std::optional<bool> local_by_form(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const auto a = ntohl(v4.s_addr);
        return (a >> 24) == 127 || a == 0;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127 || (v6.s6_addr[12] | v6.s6_addr[13] | v6.s6_addr[14] | v6.s6_addr[15]) == 0;
        return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
    }
    return std::nullopt;
}

std::string bare_host(std::string_view raw) {
    std::string host(normalize(raw).value_or(""));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// At the level written by default: what exposes the key must be seen.
void warn_key_in_clear(const std::string& host) {
    log().error("The API key crosses the network to {} unencrypted: set https = true under [server] of the "
                "configuration file, or pass --https",
                host);
}

}  // namespace

asio::awaitable<bool> is_local(std::string raw, std::chrono::milliseconds limit) {
    const std::string host = bare_host(raw);
    if (const auto local = local_by_form(host)) co_return *local;

    auto treated_as_remote = [&](const std::string& why) {
        log().debug("Could not resolve {}: {}; treating as remote", host, why);
        return false;
    };
    const auto answer = co_await plovik::name_lookup::look_up(host, std::chrono::steady_clock::now() + limit);
    using End = plovik::name_lookup::Answer::End;
    if (answer.end == End::LateOrCancelled) {
        co_return treated_as_remote(
            fmt::format("no answer within {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    if (answer.end == End::Failed) co_return treated_as_remote(answer.failure);
    co_return std::ranges::all_of(answer.addresses, plovik::name_lookup::is_loopback);
}

std::optional<std::string> resolve_api_key(const std::optional<std::string>& cli_key,
                                           const std::optional<std::string>& file_key) {
    if (cli_key) {
        log().info("Loaded API key from arguments or environment");
        return cli_key;
    }
    if (file_key) {
        if (auto key = normalize(*file_key)) {
            log().info("Loaded API key from plovik config");
            return key;
        }
    }
    return std::nullopt;
}

asio::awaitable<void> settle_api_key(Config& config) {
    if (!config.api_key) {
        if (!co_await is_local(config.host)) {
            log().debug("Server is not local, skipping kv-hub config");
            co_return;
        }
        config.api_key = kv_hub_api_key();
        co_return;
    }
    if (config.https || config.no_server) co_return;
    if (const auto local = local_by_form(bare_host(config.host))) {
        if (!*local) warn_key_in_clear(config.host);
        co_return;
    }
    // Only a warning waits on the name's answer: the agent goes on meanwhile.
    // (The executor is taken first: g++ 12 destroys a lambda in an
    // expression with co_await twice.)
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [host = config.host]() -> asio::awaitable<void> {
            if (!co_await is_local(host)) warn_key_in_clear(host);
        },
        asio::detached);
}

plovik::Status setup_logger(std::uint8_t verbosity) { return plovik::log::install(verbosity); }

namespace {

// Numbers on the command line are decimal. The parser itself would read "010"
// as octal and "0x10" as hexadecimal, so only digits (after an optional "+")
// pass, their leading zeros taken off.
CLI::Validator decimal() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            std::string_view digits(value);
            if (digits.starts_with('+')) digits.remove_prefix(1);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
                return "not a decimal number: " + value;
            }
            digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
            value = std::string(digits);
            return {};
        },
        "");
}

// A value for a BOOL option; the parser would say only that it could not
// convert it.
CLI::Validator boolean() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            std::string lower;
            for (const char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            for (const char* known : {"true", "false", "yes", "no", "on", "off", "1", "0"}) {
                if (lower == known) return {};
            }
            return "expected true or false, found \"" + value + "\"";
        },
        "");
}

// The usual status of a command-line parser for a usage error.
constexpr int usage_error_status = 2;

}  // namespace

namespace {

CliResult resolve(int argc, const char* const* argv, plovik::control::Command* command, bool first) {
    CLI::App app{"X11 and Wayland active window and idle watcher for Korvel server", "plovik"};
    app.set_version_flag("-V,--version", "plovik 0.4.0");

    namespace defaults = watchers::config::defaults;
    std::string config_path;
    std::uint16_t port = defaults::port;
    std::string host = defaults::host();
    std::string api_key;
    std::uint32_t idle_timeout = defaults::idle_timeout_seconds;
    std::uint32_t poll_time_idle = defaults::poll_time_idle_seconds;
    std::uint32_t poll_time_window = defaults::poll_time_window_seconds;
    bool no_server = false;
    bool https = false;
    std::string ca_file;
    int verbosity = 0;

    // A period of 0 would poll without pause; a timeout of 0 makes every
    // moment away.
    const auto period =
        CLI::Validator(CLI::Range(std::uint32_t{1}, std::numeric_limits<std::uint32_t>::max())).description("");
    auto* config_opt = app.add_option("-c,--config", config_path, "Custom config file")->type_name("FILE");
    auto* port_opt = app.add_option("--port", port, "Custom server port")
                         ->type_name("PORT")
                         ->transform(decimal())
                         ->check(CLI::Range(0, 65535).description(""))
                         ->default_val(defaults::port);
    auto* host_opt =
        app.add_option("--host", host, "Custom server host")->type_name("HOST")->default_val(defaults::host());
    auto* key_opt = app.add_option("--api-key", api_key,
                                   "API key for the server. Every local user can read the command line: KV_API_KEY "
                                   "or api-key in the configuration file keep it private")
                        ->type_name("APIKEY")
                        ->envname("KV_API_KEY");
    // A value, so that the command line can turn off the file's "https = true";
    // alone, as it always was, it turns HTTPS on.
    auto* https_opt = app.add_option("--https", https,
                                     "Reach the server over HTTPS (true or false; alone, true), its certificate "
                                     "checked against the system's trust store")
                          ->expected(0, 1)
                          ->default_str("true")
                          ->option_text("[BOOL]")
                          ->check(boolean());
    auto* ca_file_opt =
        app.add_option("--ca-file", ca_file, "CA certificates (PEM) to check the server's certificate with, in place "
                                             "of the system's trust store")
            ->type_name("FILE");
    auto* timeout_opt = app.add_option("--idle-timeout", idle_timeout, "Time of inactivity to consider the user idle")
                            ->type_name("SECONDS")
                            ->transform(decimal())
                            ->check(period)
                            ->default_val(defaults::idle_timeout_seconds);
    auto* idle_opt =
        app.add_option("--poll-time-idle", poll_time_idle,
                       "Period between sending heartbeats to the server for idle activity")
            ->type_name("SECONDS")
            ->transform(decimal())
            ->check(period)
            ->default_val(defaults::poll_time_idle_seconds);
    auto* window_opt =
        app.add_option("--poll-time-window", poll_time_window,
                       "Period between sending heartbeats to the server for window activity")
            ->type_name("SECONDS")
            ->transform(decimal())
            ->check(period)
            ->default_val(defaults::poll_time_window_seconds);
    app.add_flag("--no-server", no_server, "Don't send data to the Korvel server");
    bool no_spool = false;
    app.add_flag("--no-spool", no_spool,
                 "Don't keep the heartbeats that the server cannot take; without it they are kept on disk and "
                 "delivered once it takes them again");
    bool away_when_locked = true;
    auto* locked_opt = app.add_option("--away-when-locked", away_when_locked,
                                      "Count a locked session, or one in the background, as away at once")
                           ->type_name("BOOL")
                           ->check(boolean())
                           ->default_val(true);
    bool present_while_inhibited = true;
    auto* inhibited_opt =
        app.add_option("--present-while-inhibited", present_while_inhibited,
                       "Count the user as present while an application inhibits idle (a video playing)")
            ->type_name("BOOL")
            ->check(boolean())
            ->default_val(true);
    bool away_while_asleep = true;
    auto* asleep_opt = app.add_option("--away-while-asleep", away_while_asleep,
                                      "Count the time the machine sleeps (suspended or hibernated) as away")
                           ->type_name("BOOL")
                           ->check(boolean())
                           ->default_val(true);
    bool list_watchers = false;
    app.add_flag("--list-watchers", list_watchers,
                 "List every window and idle watcher in the order they are tried, with \"ok\" or why it cannot "
                 "run here, and exit without contacting the server");
    app.add_flag("-v", verbosity, "Verbosity level: -v for warnings, -vv for info, -vvv for debug, -vvvv for trace");

    // Commands to the agent running for the server of these settings.
    app.fallthrough();
    app.require_subcommand(0, 1);
    bool status_json = false;
    std::string pause_duration;
    auto* status_cmd = app.add_subcommand("status", "Show what the running agent does; exit 3 when none runs");
    status_cmd->add_flag("--json", status_json, "As one JSON object");
    auto* pause_cmd = app.add_subcommand("pause", "Stop the running agent recording, for a while or until resumed");
    pause_cmd->add_option("DURATION", pause_duration, "How long, as 90s, 30m or 1h; without it, until resumed");
    auto* resume_cmd = app.add_subcommand("resume", "Let the running agent record again");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end with 0; every usage error with the one status.
        const int status = app.exit(e);
        return std::unexpected(CliExit{status == 0 ? 0 : usage_error_status});
    }
    if (command != nullptr) {
        using Kind = plovik::control::Command::Kind;
        if (status_cmd->parsed()) *command = {Kind::Status, status_json, std::nullopt};
        if (pause_cmd->parsed()) {
            *command = {Kind::Pause, false, std::nullopt};
            if (pause_cmd->count("DURATION") > 0) command->duration = pause_duration;
        }
        if (resume_cmd->parsed()) *command = {Kind::Resume, false, std::nullopt};
    }

    std::optional<std::string> path;
    if (config_opt->count() > 0) path = config_path;
    // Listing the watchers leaves the account as it finds it.
    auto file = watchers::config::FileConfig::create(path, !list_watchers);
    // The commands and the listing need no more than the server's address:
    // a mistake in the file must not lock the user out of them.
    const bool controls = command != nullptr && command->kind != plovik::control::Command::Kind::None;
    if (!file && first && (controls || list_watchers)) {
        fmt::print(stderr, "Warning: {}; going by the command line\n", file.error().full_text());
        if (controls && host_opt->count() == 0 && port_opt->count() == 0) command->find_server = true;
        file = watchers::config::FileConfig{};
    }
    if (!file) return std::unexpected(std::move(file.error()));

    auto& server = file->server;
    auto& client = file->client;
    if (idle_opt->count() > 0) client.poll_time_idle_seconds = poll_time_idle;
    if (window_opt->count() > 0) client.poll_time_window_seconds = poll_time_window;
    if (timeout_opt->count() > 0) client.idle_timeout_seconds = idle_timeout;
    if (port_opt->count() > 0) server.port = port;
    if (host_opt->count() > 0) server.host = host;
    if (https_opt->count() > 0) server.https = https;
    if (ca_file_opt->count() > 0) server.ca_file = ca_file;
    if (locked_opt->count() > 0) client.away_when_locked = away_when_locked;
    if (inhibited_opt->count() > 0) client.present_while_inhibited = present_while_inhibited;
    if (asleep_opt->count() > 0) client.away_while_asleep = away_while_asleep;

    // A CA file over plain HTTP would check nothing, and the titles would go
    // in clear with no word: a mistake where it was made.
    if (server.ca_file && !server.https) {
        if (ca_file_opt->count() == 0 && https_opt->count() == 0) {
            return std::unexpected(file->error_at(
                file->ca_file_at, "key \"ca-file\": a CA file is used only over HTTPS: set https = true under "
                                  "[server], or remove ca-file"));
        }
        const std::string what =
            ca_file_opt->count() > 0
                ? fmt::format("a CA file is used only over HTTPS: add --https, or set https = true under [server] "
                              "of {}", file->config_file.string())
                : fmt::format("false contradicts ca-file in {} (a CA file is used only over HTTPS): pass --https "
                              "true, or remove ca-file from the file", file->config_file.string());
        app.exit(CLI::ValidationError(ca_file_opt->count() > 0 ? "--ca-file" : "--https", what));
        return std::unexpected(CliExit{usage_error_status});
    }

    if (first) {
        if (auto installed = setup_logger(static_cast<std::uint8_t>(std::min(verbosity, 255))); !installed) {
            return std::unexpected(std::move(installed.error()));
        }
    }
    auto& file_log = plovik::log::get("watchers::config::file_config");
    for (const auto& warning : file->warnings) file_log.warn("{}", warning);
    // What exposes the key is said at the level written by default, once, at
    // the start of the agent itself: a command or the listing sends no key.
    const bool agent_starts = first && !list_watchers && (command == nullptr || command->kind == plovik::control::Command::Kind::None);
    if (agent_starts) {
        for (const auto& alarm : file->alarms) file_log.error("{}", alarm);
    }

    // An empty KV_API_KEY is a value too; the parser skips empty variables.
    // The parser reads the variable only when the option is not given, so a
    // value equal to the variable's came from it.
    const char* env_key = std::getenv("KV_API_KEY");
    std::optional<std::string> cli_key;
    bool key_in_arguments = false;
    if (key_opt->count() > 0) {
        cli_key = api_key;
        key_in_arguments = env_key == nullptr || api_key != env_key;
    } else if (env_key != nullptr) {
        cli_key = env_key;
    }

    Config config;
    config.api_key = resolve_api_key(cli_key, server.api_key);
    if (agent_starts && key_in_arguments) {
        log().error("The API key given with --api-key can be read by other users of this machine in the process "
                    "list: put it in api-key under [server] of {}, or in the environment variable KV_API_KEY",
                    file->config_file.string());
    }
    config.https = server.https;
    config.ca_file = server.ca_file;
    config.host = std::move(server.host);
    config.port = server.port;
    config.idle_timeout = client.get_idle_timeout();
    config.poll_time_idle = client.get_poll_time_idle();
    config.poll_time_window = client.get_poll_time_window();
    config.filters = std::move(client.filters);
    config.no_server = no_server;
    config.list_watchers = list_watchers;
    config.spool = client.spool && !no_spool;
    config.spool_max_mib = client.spool_max_mib;
    config.away_when_locked = client.away_when_locked;
    config.present_while_inhibited = client.present_while_inhibited;
    config.away_while_asleep = client.away_while_asleep;
    return config;
}

}  // namespace

CliResult from_cli(int argc, const char* const* argv, plovik::control::Command* command) {
    return resolve(argc, argv, command, true);
}

void hide_api_key(int argc, char** argv) {
    constexpr std::string_view option = "--api-key";
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--") break;
        char* key = nullptr;
        if (argument == option && i + 1 < argc) {
            key = argv[++i];
        } else if (argument.starts_with("--api-key=")) {
            key = argv[i] + option.size() + 1;
        }
        if (key != nullptr) std::memset(key, '*', std::strlen(key));
    }
}

plovik::Result<Config> reread(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv;
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    auto again = resolve(static_cast<int>(argv.size()), argv.data(), nullptr, false);
    if (again) return std::move(*again);
    if (auto* error = std::get_if<plovik::Error>(&again.error())) return std::unexpected(std::move(*error));
    return plovik::fail("The command line cannot be read again");
}

}  // namespace plovik::config
