#include "src/control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "common/dirs.h"
#include "common/log.h"
#include "kv-models/time_text.h"
#include "src/service_notify.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers/presence.h"
#include "watchers/src/watchers/dbus_connection.h"

namespace plovik::control {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using nlohmann::ordered_json;
using watchers::dbus_connection::Connection;

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("plovik::control");
    return logger;
}

// Letters and digits as they are, anything else as "_" and two hex digits:
// a valid bus-name element, and two hosts never share one.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
            out += c;
        } else {
            out += fmt::format("_{:02x}", u);
        }
    }
    return out;
}

// "14:00" today, "2027-01-02 14:00" on another day, in local time.
std::string local_time_text(Clock::time_point at) {
    const std::time_t t = Clock::to_time_t(at);
    const std::time_t now = Clock::to_time_t(Clock::now());
    std::tm tm{};
    std::tm today{};
    localtime_r(&t, &tm);
    localtime_r(&now, &today);
    char text[32];
    const bool same_day = tm.tm_year == today.tm_year && tm.tm_yday == today.tm_yday;
    std::strftime(text, sizeof text, same_day ? "%H:%M" : "%Y-%m-%d %H:%M", &tm);
    return text;
}

std::string until_text(const std::optional<Clock::time_point>& until) {
    return until ? "until " + local_time_text(*until) : "until resumed";
}

std::optional<std::string> rfc3339(const std::optional<Clock::time_point>& at) {
    if (!at) return std::nullopt;
    return kv_models::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(*at));
}

ordered_json or_null(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(); }

// The pause file holds "until <Unix seconds>" or "until resumed".
struct KeptPause {
    std::optional<Clock::time_point> until;
};

plovik::Result<std::optional<KeptPause>> read_pause(const fs::path& path) {
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT) return std::optional<KeptPause>{};
        return plovik::fail(fmt::format("Cannot read {}: {}", path.string(), plovik::errno_text(errno)));
    }
    std::string line;
    std::getline(in, line);
    if (line == "until resumed") return std::optional<KeptPause>{KeptPause{}};
    long long seconds = 0;
    constexpr std::string_view prefix = "until ";
    if (line.starts_with(prefix)) {
        const char* begin = line.data() + prefix.size();
        const char* end = line.data() + line.size();
        auto [at, ec] = std::from_chars(begin, end, seconds);
        if (ec == std::errc() && at == end && begin != end) {
            return std::optional<KeptPause>{KeptPause{Clock::time_point(std::chrono::seconds(seconds))}};
        }
    }
    return plovik::fail(fmt::format("{} does not hold a pause", path.string()));
}

// Written aside and renamed, so that a crash never leaves half a file.
plovik::Status write_pause(const fs::path& path, const KeptPause& pause) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return plovik::fail(fmt::format("Cannot create {}: {}", path.parent_path().string(), ec.message()));
    ::chmod(path.parent_path().c_str(), 0700);
    const fs::path aside = path.string() + ".new";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return plovik::fail(fmt::format("Cannot write {}: {}", aside.string(), plovik::errno_text(errno)));
    const std::string text =
        pause.until ? fmt::format("until {}\n", std::chrono::duration_cast<std::chrono::seconds>(
                                                     pause.until->time_since_epoch())
                                                     .count())
                    : std::string("until resumed\n");
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    ::close(fd);
    if (!written) return plovik::fail(fmt::format("Cannot write {}: {}", aside.string(), plovik::errno_text(error)));
    fs::rename(aside, path, ec);
    if (ec) return plovik::fail(fmt::format("Cannot write {}: {}", path.string(), ec.message()));
    return {};
}

// What the server client was built for: changed, it needs a restart.
std::string server_of(const watchers::config::Config& config) {
    return fmt::format("{}{}:{}{}", config.https ? "https://" : "", config.client_host(), config.port,
                       config.ca_file ? " (CA file " + *config.ca_file + ")" : "");
}

constexpr std::uint32_t kDoNotQueue = 4;
constexpr std::uint32_t kPrimaryOwner = 1;
constexpr std::uint32_t kAlreadyOwner = 4;
constexpr std::chrono::seconds kStatusCheck{1};

}  // namespace

std::string bus_name(std::string_view host, std::uint16_t port) {
    std::string name = fmt::format("com._q7x9.Plovik.Agent.h{}.p{}", escaped(host), port);
    // A bus name has at most 255 characters: a very long host is named by its hash.
    if (name.size() > 255) {
        std::uint64_t hash = 14695981039346656037ull;
        for (const char c : host) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        name = fmt::format("com._q7x9.Plovik.Agent.x{:016x}.p{}", hash, port);
    }
    return name;
}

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

std::optional<fs::path> pause_file(std::string_view host, std::uint16_t port) {
    std::optional<fs::path> dir;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && *state != '\0' && fs::path(state).is_absolute()) {
        dir = fs::path(state) / "plovik";
    } else if (const auto home = plovik::home_dir()) {
        dir = *home / ".local" / "state" / "plovik";
    }
    if (!dir) return std::nullopt;
    return *dir / fmt::format("pause.h{}.p{}", escaped(host), port);
}

// The running agent's side.

struct Control::Bus {
    std::unique_ptr<Connection> connection;
    std::unique_ptr<sdbus::IProxy> driver;  // org.freedesktop.DBus, for the callers' user ids
    std::unique_ptr<sdbus::IObject> object;
};

Control::Control(asio::any_io_executor executor, std::shared_ptr<watchers::ReportClient> client, Reread reread)
    : executor_(std::move(executor)), client_(std::move(client)), reread_(std::move(reread)) {
    const auto& config = client_->config();
    pause_file_ = pause_file(config.client_host(), config.port);
    announced_address_ = server_of(config);
}

Control::~Control() {
    // The object goes before the connection it is registered on.
    if (bus_) bus_->object.reset();
}

asio::awaitable<std::shared_ptr<Control>> Control::start(std::shared_ptr<watchers::ReportClient> client,
                                                         Reread reread) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Control> control(new Control(executor, std::move(client), std::move(reread)));
    if (control->pause_file_) {
        auto kept = read_pause(*control->pause_file_);
        if (!kept) {
            log().warn("{}; not paused", kept.error().message());
        } else if (*kept && (*kept)->until && *(*kept)->until <= Clock::now()) {
            std::error_code ignored;
            fs::remove(*control->pause_file_, ignored);
        } else if (*kept) {
            co_await control->pause((*kept)->until);
        }
    }
    // Beside the watchers: a slow bus must not hold them back.
    asio::co_spawn(executor, [control]() { return control->offer_on_bus(); }, asio::detached);
    if (service_notify::enabled()) asio::co_spawn(executor, control->tell_service_manager(), asio::detached);
    co_return control;
}

asio::awaitable<void> Control::pause(std::optional<Clock::time_point> until) {
    const auto generation = ++pause_generation_;
    paused_ = true;
    paused_until_ = until;
    if (pause_file_) {
        if (auto written = write_pause(*pause_file_, KeptPause{until}); !written) {
            log().warn("{}; the pause ends with the agent", written.error().message());
        }
    }
    log().info("Paused {}", until_text(until));
    co_await client_->pause();
    if (!until) co_return;
    auto self = shared_from_this();
    asio::co_spawn(
        executor_,
        [self, generation, until]() -> asio::awaitable<void> {
            asio::system_timer timer(self->executor_);
            timer.expires_at(*until);
            co_await timer.async_wait(asio::use_awaitable);
            if (self->pause_generation_ == generation) self->resume(true);
        },
        asio::detached);
}

void Control::resume(bool ran_out) {
    ++pause_generation_;
    if (!paused_) return;
    if (ran_out) {
        log().info("The pause until {} ran out; reporting again", local_time_text(*paused_until_));
    } else {
        log().info("Resumed");
    }
    paused_ = false;
    paused_until_.reset();
    if (pause_file_) {
        std::error_code ignored;
        fs::remove(*pause_file_, ignored);
    }
    client_->resume();
}

void Control::reload() {
    auto fresh = reread_();
    if (!fresh) {
        log().error("The configuration was not reloaded, the running settings stay: {}", fresh.error().full_text());
        return;
    }
    const auto address = server_of(*fresh);
    const auto& running = client_->config();
    if (address != server_of(running) && address != announced_address_) {
        log().warn("The server address changed to {}; it takes effect when the agent is restarted", address);
    }
    announced_address_ = address;
    if (fresh->spool != running.spool || fresh->spool_max_mib != running.spool_max_mib) {
        log().warn("The spool settings changed; they take effect when the agent is restarted");
    }
    client_->reload(*fresh);
    log().info("Reloaded the configuration: {} filters, idle timeout {} seconds, polling periods {} and {} seconds",
               fresh->filters.size(), std::chrono::duration_cast<std::chrono::seconds>(fresh->idle_timeout).count(),
               std::chrono::duration_cast<std::chrono::seconds>(fresh->poll_time_idle).count(),
               std::chrono::duration_cast<std::chrono::seconds>(fresh->poll_time_window).count());
}

std::string Control::status_json() const {
    const auto& config = client_->config();
    ordered_json status;
    status["pid"] = ::getpid();
    status["server"] = fmt::format("{}:{}", config.client_host(), config.port);
    if (config.no_server) {
        status["server_answers"] = nullptr;
    } else {
        status["server_answers"] = !client_->server_away_since().has_value();
    }
    const auto& away = client_->server_away_since();
    status["server_away_since"] = away ? ordered_json(kv_models::rfc3339(*away)) : ordered_json();
    ordered_json back_ends = ordered_json::object();
    for (const char* kind : {"idle", "window"}) {
        const auto found = client_->back_ends().find(kind);
        ordered_json entry;  // null while still being selected
        if (found != client_->back_ends().end()) {
            entry["name"] = or_null(found->second.name);
            entry["none_because"] = or_null(found->second.none_because);
        }
        back_ends[kind] = entry;
    }
    status["back_ends"] = back_ends;
    ordered_json presence = ordered_json::array();
    if (const auto* signals = client_->presence()) {
        for (const auto name : signals->signals_in_use()) presence.push_back(std::string(name));
    }
    status["presence"] = presence;
    status["paused"] = paused_;
    status["paused_until"] = or_null(rfc3339(paused_until_));
    status["kept_rows"] = client_->kept_rows();
    ordered_json beats = ordered_json::object();
    for (const auto& [kind, bucket] : {std::pair{"idle", client_->idle_bucket_name()},
                                       std::pair{"window", client_->active_window_bucket_name()}}) {
        const auto found = client_->last_heartbeats().find(bucket);
        ordered_json entry;
        if (found != client_->last_heartbeats().end()) {
            entry["bucket"] = bucket;
            entry["timestamp"] = kv_models::rfc3339(found->second.timestamp);
            ordered_json data = ordered_json::object();
            for (const auto& [key, value] : found->second.data) data[key] = value;
            entry["data"] = data;
        }
        beats[kind] = entry;
    }
    status["last_heartbeats"] = beats;
    ordered_json window;
    if (const auto& seen = client_->current_window()) {
        window["app_id"] = seen->app_id;
        window["title"] = seen->title;
        ordered_json sent;
        if (seen->sent) {
            sent["app_id"] = seen->sent->first;
            sent["title"] = seen->sent->second;
        }
        window["sent"] = sent;
    }
    status["window"] = window;
    return status.dump();
}

std::string Control::status_line() const {
    const auto& config = client_->config();
    if (paused_) return fmt::format("Paused {}", until_text(paused_until_));
    if (config.no_server) return "Not sending to a server";
    if (const auto& away = client_->server_away_since()) {
        std::string line = fmt::format("Server away since {}",
                                       local_time_text(std::chrono::time_point_cast<Clock::duration>(*away)));
        if (config.spool) line += fmt::format(", {} heartbeats kept", client_->kept_rows());
        return line;
    }
    return fmt::format("Reporting to {}:{}", config.client_host(), config.port);
}

asio::awaitable<void> Control::tell_service_manager() {
    auto self = shared_from_this();
    asio::steady_timer timer(executor_);
    std::string told;
    while (true) {
        auto line = status_line();
        if (line != told) {
            service_notify::send("STATUS=" + line);
            told = std::move(line);
        }
        timer.expires_after(kStatusCheck);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> Control::offer_on_bus() {
    const auto& config = client_->config();
    const std::string name = bus_name(config.client_host(), config.port);
    auto connection = Connection::open_session(executor_);
    if (!connection) {
        log().warn("No status, pause or resume for this agent: {}", connection.error().full_text());
        co_return;
    }
    auto bus = std::make_unique<Bus>();
    bus->connection = std::move(*connection);
    auto driver = bus->connection->proxy("org.freedesktop.DBus", "/org/freedesktop/DBus");
    if (!driver) {
        log().warn("No status, pause or resume for this agent: {}", driver.error().full_text());
        co_return;
    }
    bus->driver = std::move(*driver);
    try {
        bus->object = sdbus::createObject(bus->connection->bus(), std::string(kObjectPath));
        std::weak_ptr<Control> weak = weak_from_this();
        auto handler = [this, weak](Method method) {
            return [this, weak, method](sdbus::MethodCall call) {
                // Served from a task of its own: the bus is busy dispatching this very call.
                asio::post(executor_, [this, weak, method, call]() {
                    if (auto self = weak.lock()) asio::co_spawn(executor_, serve(self, call, method), asio::detached);
                });
            };
        };
        const std::string interface(kInterface);
        bus->object->registerMethod(interface, "GetStatus", "", {}, "s", {"status"}, handler(Method::GetStatus));
        bus->object->registerMethod(interface, "Pause", "t", {"seconds"}, "x", {"until"}, handler(Method::Pause));
        bus->object->registerMethod(interface, "Resume", "", {}, "b", {"was_paused"}, handler(Method::Resume));
        bus->object->finishRegistration();
    } catch (const sdbus::Error& e) {
        log().warn("No status, pause or resume for this agent: {}",
                   watchers::dbus_connection::from_sdbus(e).full_text());
        co_return;
    }
    auto reply = co_await bus->connection->call_method(*bus->driver, "org.freedesktop.DBus", "RequestName", name,
                                                       kDoNotQueue);
    auto answer = reply ? watchers::dbus_connection::read_reply<std::uint32_t>(*reply)
                        : plovik::Result<std::uint32_t>(std::unexpected(reply.error()));
    if (!answer || (*answer != kPrimaryOwner && *answer != kAlreadyOwner)) {
        log().warn("No status, pause or resume for this agent: the name {} {}", name,
                   answer ? "is taken on the session bus" : "cannot be had: " + answer.error().full_text());
        co_return;
    }
    log().debug("Serving {} on the session bus", name);
    bus_ = std::move(bus);
}

asio::awaitable<void> Control::serve(std::shared_ptr<Control> self, sdbus::MethodCall call, Method method) {
    if (!bus_) co_return;
    auto& bus = *bus_;
    auto send = [&](const sdbus::MethodReply& reply) {
        try {
            reply.send();
        } catch (const sdbus::Error& e) {
            log().warn("Could not answer a call: {}", watchers::dbus_connection::from_sdbus(e).full_text());
        }
        bus.connection->flush();
    };
    auto refuse = [&](const std::string& name, const std::string& message) {
        send(call.createErrorReply(sdbus::Error(name, message)));
    };
    // Only the session's own user: the bus of another user's session may
    // let others in by its policy.
    auto uid_reply = co_await bus.connection->call_method(*bus.driver, "org.freedesktop.DBus",
                                                          "GetConnectionUnixUser", call.getSender());
    if (!bus_) co_return;
    auto uid = uid_reply ? watchers::dbus_connection::read_reply<std::uint32_t>(*uid_reply)
                         : plovik::Result<std::uint32_t>(std::unexpected(uid_reply.error()));
    if (!uid || *uid != ::getuid()) {
        refuse("org.freedesktop.DBus.Error.AccessDenied", "Only the user who runs the agent may use it");
        co_return;
    }
    switch (method) {
        case Method::GetStatus: {
            auto reply = call.createReply();
            reply << status_json();
            send(reply);
            break;
        }
        case Method::Pause: {
            std::uint64_t seconds = 0;
            try {
                call >> seconds;
            } catch (const sdbus::Error& e) {
                refuse("org.freedesktop.DBus.Error.InvalidArgs", e.getMessage());
                co_return;
            }
            if (seconds > 366ull * 24 * 3600) {
                refuse("org.freedesktop.DBus.Error.InvalidArgs", "A pause lasts a year at most");
                co_return;
            }
            std::optional<Clock::time_point> until;
            if (seconds > 0) until = Clock::now() + std::chrono::seconds(seconds);
            co_await pause(until);
            auto reply = call.createReply();
            reply << static_cast<std::int64_t>(
                until ? std::chrono::duration_cast<std::chrono::seconds>(until->time_since_epoch()).count() : 0);
            send(reply);
            break;
        }
        case Method::Resume: {
            const bool was_paused = paused_;
            resume(false);
            auto reply = call.createReply();
            reply << was_paused;
            send(reply);
            break;
        }
    }
    (void)self;
}

// The user's side.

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
