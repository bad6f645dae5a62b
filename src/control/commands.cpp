#include "src/control/commands.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "common/log.h"
#include "kv-client/single_instance.h"
#include "src/control/interface.h"
#include "watchers/src/watchers/dbus_connection.h"

namespace plovik::control {

namespace {

using nlohmann::ordered_json;
using watchers::dbus_connection::Connection;

}  // namespace

plovik::Result<std::chrono::seconds> parse_duration(std::string_view text) {
    std::chrono::seconds total{0};
    std::string_view rest = text;
    if (rest.empty()) return plovik::fail("The duration is empty");
    while (!rest.empty()) {
        std::uint32_t amount = 0;
        auto [at, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), amount);
        const std::size_t digits = static_cast<std::size_t>(at - rest.data());
        if (ec != std::errc() || digits == 0 || digits == rest.size()) {
            return plovik::fail(fmt::format("Invalid duration \"{}\": use a number and a unit, as 90s, 30m or 1h", text));
        }
        const char unit = rest[digits];
        std::chrono::seconds size{0};
        if (unit == 's') size = std::chrono::seconds(1);
        if (unit == 'm') size = std::chrono::minutes(1);
        if (unit == 'h') size = std::chrono::hours(1);
        if (unit == 'd') size = std::chrono::hours(24);
        if (size.count() == 0) {
            return plovik::fail(fmt::format("Invalid duration \"{}\": the units are s, m, h and d", text));
        }
        total += amount * size;
        if (total > std::chrono::hours(24 * 366)) return plovik::fail(fmt::format("The duration \"{}\" is over a year", text));
        rest.remove_prefix(digits + 1);
    }
    if (total.count() == 0) return plovik::fail(fmt::format("The duration \"{}\" is zero", text));
    return total;
}

namespace {

std::string shown(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : "-"; }

std::string local_from_rfc3339(const ordered_json& value) {
    if (!value.is_string()) return "-";
    std::tm tm{};
    const std::string text = value.get<std::string>();
    if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return text;
    const auto at = clock_time(timegm(&tm));
    return at ? local_time_text(*at) : text;
}

// One line of the output. The status carries peers' strings (back-end names,
// reasons, presence names, window titles): shown as the log shows them, so
// that none can drive the terminal.
void say(const std::string& line) { fmt::print("{}\n", plovik::log::escaped(line)); }

void print_status(ordered_json s) {
    say(fmt::format("Agent (pid {}) reporting to {}", s.value("pid", 0), shown(s["server"])));
    if (s["server_answers"].is_null()) {
        say("  Server: not used (--no-server)");
    } else if (s["server_answers"].get<bool>()) {
        say("  Server: answers");
    } else {
        say("  Server: away since " + local_from_rfc3339(s["server_away_since"]));
    }
    for (const char* kind : {"idle", "window"}) {
        const auto& entry = s["back_ends"][kind];
        const std::string text = entry.is_null()                ? "being selected"
                                 : entry["name"].is_string()    ? entry["name"].get<std::string>()
                                                                : "none: " + shown(entry["none_because"]);
        say(fmt::format("  {} back end: {}", kind == std::string_view("idle") ? "Idle" : "Window", text));
    }
    std::string presence;
    for (const auto& p : s["presence"]) presence += (presence.empty() ? "" : ", ") + shown(p);
    say("  Presence signals: " + (presence.empty() ? "none" : presence));
    if (!s["paused"].get<bool>()) {
        say("  Paused: no");
    } else {
        say("  Paused: " + (s["paused_until"].is_string() ? "until " + local_from_rfc3339(s["paused_until"])
                                                          : std::string("until resumed")));
    }
    say(fmt::format("  Kept heartbeats: {}", s.value("kept_rows", 0)));
    for (const char* kind : {"idle", "window"}) {
        const auto& beat = s["last_heartbeats"][kind];
        if (beat.is_null()) {
            say(fmt::format("  Last {} heartbeat: none", kind));
        } else {
            say(fmt::format("  Last {} heartbeat: {} {}", kind, local_from_rfc3339(beat["timestamp"]),
                            beat["data"].dump()));
        }
    }
    const auto& window = s["window"];
    if (window.is_null()) {
        say("  Current window: none seen yet");
    } else {
        say(fmt::format("  Current window: app_id {}, title {}", window["app_id"].dump(), window["title"].dump()));
        if (window["sent"].is_null()) {
            say("  Sent as: not sent, a filter rule keeps it back");
        } else {
            say(fmt::format("  Sent as: app_id {}, title {}", window["sent"]["app_id"].dump(),
                            window["sent"]["title"].dump()));
        }
    }
}

using watchers::dbus_connection::read_reply;

// An agent of this user on the session bus.
struct Found {
    std::string name;
    std::string server;  // "host:port", or the bus name when it does not say
    std::optional<NamedServer> named;
    std::uint32_t pid = 0;
};

template <class T>
asio::awaitable<plovik::Result<T>> ask_bus(Connection& bus, sdbus::IProxy& driver, std::string method,
                                           const std::string& name) {
    auto reply = co_await bus.call_method(driver, "org.freedesktop.DBus", std::move(method), name);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return read_reply<T>(*reply);
}

// Every agent of this user on the bus, by the first part of its name; the
// bus itself answers, so no agent can hold the search up.
asio::awaitable<std::vector<Found>> agents_on_the_bus(Connection& bus, sdbus::IProxy& driver) {
    std::vector<Found> found;
    auto reply = co_await bus.call_method(driver, "org.freedesktop.DBus", "ListNames");
    if (!reply) co_return found;
    auto names = read_reply<std::vector<std::string>>(*reply);
    if (!names) co_return found;
    for (const auto& name : *names) {
        if (!name.starts_with(kBusNamePrefix)) continue;
        const auto uid = co_await ask_bus<std::uint32_t>(bus, driver, "GetConnectionUnixUser", name);
        if (!uid || *uid != ::getuid()) continue;
        const auto pid = co_await ask_bus<std::uint32_t>(bus, driver, "GetConnectionUnixProcessID", name);
        Found agent{name, name, server_of_bus_name(name), pid.value_or(0)};
        if (agent.named) agent.server = fmt::format("{}:{}", agent.named->host, agent.named->port);
        found.push_back(std::move(agent));
    }
    auto key = [](const Found& f) {
        return f.named ? std::pair<std::string, unsigned>(f.named->host, f.named->port) : std::pair(f.name, 0u);
    };
    std::sort(found.begin(), found.end(), [&](const Found& a, const Found& b) { return key(a) < key(b); });
    co_return found;
}

std::string listed(const std::vector<Found>& agents) {
    std::string text;
    for (const auto& agent : agents) text += fmt::format("\n  {} (pid {})", agent.server, agent.pid);
    return text;
}

// To standard error, each line as the log shows it: the names and texts come
// from whoever is on the bus.
void complain(std::string_view text) {
    while (true) {
        const auto end = text.find('\n');
        fmt::print(stderr, "{}\n", plovik::log::escaped(text.substr(0, end)));
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

asio::awaitable<int> run_command(const Command& command, const watchers::config::Config& settings) {
    std::optional<std::chrono::seconds> duration;
    if (command.kind == Command::Kind::Pause && command.duration) {
        auto parsed = parse_duration(*command.duration);
        if (!parsed) {
            fmt::print(stderr, "Error: {}\n", parsed.error().message());
            co_return 2;
        }
        duration = *parsed;
    }
    // The server whose lock the agent holds, when it is known.
    std::optional<NamedServer> target = NamedServer{server_host(settings), settings.port};
    std::string server = fmt::format("{}:{}", settings.client_host(), settings.port);
    auto connection = Connection::open_session(co_await asio::this_coro::executor);
    if (!connection) {
        complain(fmt::format("No agent runs for the server {} here: {}", server, connection.error().full_text()));
        co_return 3;
    }
    auto& bus = **connection;
    auto driver = bus.proxy("org.freedesktop.DBus", "/org/freedesktop/DBus");
    if (!driver) {
        complain("Error: " + driver.error().full_text());
        co_return 1;
    }
    std::string name = bus_name(target->host, target->port);
    if (command.find_server) {
        // No server to go by: the one agent that runs is meant.
        const auto agents = co_await agents_on_the_bus(bus, **driver);
        if (agents.empty()) {
            complain("No agent runs on this session bus");
            co_return 3;
        }
        if (agents.size() > 1) {
            complain("Agents run for several servers; choose one with --host and --port:" + listed(agents));
            co_return 2;
        }
        name = agents.front().name;
        server = agents.front().server;
        target = agents.front().named;
    }
    auto no_agent = [&]() -> asio::awaitable<int> {
        std::string text = fmt::format("No agent runs for the server {}", server);
        auto others = co_await agents_on_the_bus(bus, **driver);
        if (!others.empty()) text += "; agents run for other servers (choose one with --host and --port):" + listed(others);
        complain(text);
        co_return 3;
    };

    // The name is only as good as its owner: the agent that holds the
    // server's lock. Another process of the user may have taken it first.
    const auto owner = co_await ask_bus<std::uint32_t>(bus, **driver, "GetConnectionUnixProcessID", name);
    if (!owner) {
        if (watchers::dbus_connection::names_a_peer_not_on_the_bus(owner.error())) co_return co_await no_agent();
        complain("Error: " + owner.error().full_text());
        co_return 1;
    }
    const auto holder =
        target ? kv_client::SingleInstance::holder(kv_client::lock_name("plovik", target->host, target->port))
               : std::nullopt;
    if (holder && static_cast<std::uint32_t>(*holder) != *owner) {
        complain(fmt::format("Error: the name {} on the session bus is held by {}, not by the agent for the server {} "
                             "(pid {}, which holds its lock)",
                             name, describe_process(*owner), server, *holder));
        co_return 1;
    }
    auto proxy = bus.proxy(name, std::string(kObjectPath));
    if (!proxy) {
        complain("Error: " + proxy.error().full_text());
        co_return 1;
    }
    const std::string interface(kInterface);
    plovik::Result<sdbus::MethodReply> reply = plovik::fail("no call");
    switch (command.kind) {
        case Command::Kind::Status: reply = co_await bus.call_method(**proxy, interface, "GetStatus"); break;
        case Command::Kind::Pause:
            reply = co_await bus.call_method(**proxy, interface, "Pause",
                                             static_cast<std::uint64_t>(duration ? duration->count() : 0));
            break;
        case Command::Kind::Resume: reply = co_await bus.call_method(**proxy, interface, "Resume"); break;
        case Command::Kind::None: co_return 1;
    }
    if (!reply) {
        if (watchers::dbus_connection::names_a_peer_not_on_the_bus(reply.error())) co_return co_await no_agent();
        complain("Error: " + reply.error().message());
        co_return 1;
    }
    switch (command.kind) {
        case Command::Kind::Status: {
            auto text = read_reply<std::string>(*reply);
            if (!text) break;
            if (command.json) {
                fmt::print("{}\n", *text);
                co_return 0;
            }
            try {
                print_status(ordered_json::parse(*text));
            } catch (const nlohmann::json::exception& e) {
                complain(fmt::format("Error: the agent's status cannot be read: {}", e.what()));
                co_return 1;
            }
            co_return 0;
        }
        case Command::Kind::Pause: {
            auto until = read_reply<std::int64_t>(*reply);
            if (!until) break;
            const auto end = clock_time(*until);
            if (*until != 0 && !end) break;
            fmt::print("Paused {}\n", until_text(*until == 0 ? std::nullopt : end));
            co_return 0;
        }
        case Command::Kind::Resume: {
            auto was_paused = read_reply<bool>(*reply);
            if (!was_paused) break;
            fmt::print("{}\n", *was_paused ? "Resumed" : "The agent was not paused");
            co_return 0;
        }
        case Command::Kind::None: break;
    }
    fmt::print(stderr, "Error: the agent's answer cannot be read\n");
    co_return 1;
}

}  // namespace plovik::control
