#include "src/control/commands.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "src/control/interface.h"
#include "watchers/src/watchers/dbus_connection.h"

namespace plovik::control {

namespace {

using Clock = std::chrono::system_clock;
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
    return local_time_text(Clock::from_time_t(timegm(&tm)));
}

void print_status(ordered_json s) {
    fmt::print("Agent (pid {}) reporting to {}\n", s.value("pid", 0), shown(s["server"]));
    if (s["server_answers"].is_null()) {
        fmt::print("  Server: not used (--no-server)\n");
    } else if (s["server_answers"].get<bool>()) {
        fmt::print("  Server: answers\n");
    } else {
        fmt::print("  Server: away since {}\n", local_from_rfc3339(s["server_away_since"]));
    }
    for (const char* kind : {"idle", "window"}) {
        const auto& entry = s["back_ends"][kind];
        const std::string text = entry.is_null()                ? "being selected"
                                 : entry["name"].is_string()    ? entry["name"].get<std::string>()
                                                                : "none: " + shown(entry["none_because"]);
        fmt::print("  {} back end: {}\n", kind == std::string_view("idle") ? "Idle" : "Window", text);
    }
    std::string presence;
    for (const auto& p : s["presence"]) presence += (presence.empty() ? "" : ", ") + shown(p);
    fmt::print("  Presence signals: {}\n", presence.empty() ? "none" : presence);
    if (!s["paused"].get<bool>()) {
        fmt::print("  Paused: no\n");
    } else {
        fmt::print("  Paused: {}\n", s["paused_until"].is_string() ? "until " + local_from_rfc3339(s["paused_until"])
                                                                   : std::string("until resumed"));
    }
    fmt::print("  Kept heartbeats: {}\n", s.value("kept_rows", 0));
    for (const char* kind : {"idle", "window"}) {
        const auto& beat = s["last_heartbeats"][kind];
        if (beat.is_null()) {
            fmt::print("  Last {} heartbeat: none\n", kind);
        } else {
            fmt::print("  Last {} heartbeat: {} {}\n", kind, local_from_rfc3339(beat["timestamp"]), beat["data"].dump());
        }
    }
    const auto& window = s["window"];
    if (window.is_null()) {
        fmt::print("  Current window: none seen yet\n");
    } else {
        fmt::print("  Current window: app_id {}, title {}\n", window["app_id"].dump(), window["title"].dump());
        if (window["sent"].is_null()) {
            fmt::print("  Sent as: not sent, a filter rule keeps it back\n");
        } else {
            fmt::print("  Sent as: app_id {}, title {}\n", window["sent"]["app_id"].dump(),
                       window["sent"]["title"].dump());
        }
    }
}

}  // namespace

asio::awaitable<int> run_command(const Command& command, const watchers::config::Config& settings) {
    const std::string server = fmt::format("{}:{}", settings.client_host(), settings.port);
    std::optional<std::chrono::seconds> duration;
    if (command.kind == Command::Kind::Pause && command.duration) {
        auto parsed = parse_duration(*command.duration);
        if (!parsed) {
            fmt::print(stderr, "Error: {}\n", parsed.error().message());
            co_return 2;
        }
        duration = *parsed;
    }
    auto no_agent = [&](const std::string& why) {
        fmt::print(stderr, "No agent runs for the server {}{}\n", server, why);
        return 3;
    };
    auto connection = Connection::open_session(co_await asio::this_coro::executor);
    if (!connection) co_return no_agent(fmt::format(" here: {}", connection.error().full_text()));
    auto proxy = (*connection)->proxy(bus_name(settings.client_host(), settings.port), std::string(kObjectPath));
    if (!proxy) {
        fmt::print(stderr, "Error: {}\n", proxy.error().full_text());
        co_return 1;
    }
    const std::string interface(kInterface);
    plovik::Result<sdbus::MethodReply> reply = plovik::fail("no call");
    switch (command.kind) {
        case Command::Kind::Status: reply = co_await (*connection)->call_method(**proxy, interface, "GetStatus"); break;
        case Command::Kind::Pause:
            reply = co_await (*connection)->call_method(**proxy, interface, "Pause",
                                                        static_cast<std::uint64_t>(duration ? duration->count() : 0));
            break;
        case Command::Kind::Resume: reply = co_await (*connection)->call_method(**proxy, interface, "Resume"); break;
        case Command::Kind::None: co_return 1;
    }
    if (!reply) {
        if (watchers::dbus_connection::names_a_peer_not_on_the_bus(reply.error())) co_return no_agent("");
        fmt::print(stderr, "Error: {}\n", reply.error().message());
        co_return 1;
    }
    switch (command.kind) {
        case Command::Kind::Status: {
            auto text = watchers::dbus_connection::read_reply<std::string>(*reply);
            if (!text) break;
            if (command.json) {
                fmt::print("{}\n", *text);
                co_return 0;
            }
            try {
                print_status(ordered_json::parse(*text));
            } catch (const nlohmann::json::exception& e) {
                fmt::print(stderr, "Error: the agent's status cannot be read: {}\n", e.what());
                co_return 1;
            }
            co_return 0;
        }
        case Command::Kind::Pause: {
            auto until = watchers::dbus_connection::read_reply<std::int64_t>(*reply);
            if (!until) break;
            fmt::print("Paused {}\n", until_text(*until == 0 ? std::nullopt
                                                             : std::optional(Clock::from_time_t(*until))));
            co_return 0;
        }
        case Command::Kind::Resume: {
            auto was_paused = watchers::dbus_connection::read_reply<bool>(*reply);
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
