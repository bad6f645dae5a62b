#include "src/control/service.h"

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "common/log.h"
#include "kv-models/time_text.h"
#include "src/control/interface.h"
#include "src/control/pause_file.h"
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

std::optional<std::string> rfc3339(const std::optional<Clock::time_point>& at) {
    if (!at) return std::nullopt;
    return kv_models::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(*at));
}

ordered_json or_null(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(); }

// What the server client was built for: changed, it needs a restart.
std::string server_of(const watchers::config::Config& config) {
    return fmt::format("{}{}:{}{}", config.https ? "https://" : "", config.client_host(), config.port,
                       config.ca_file ? " (CA file " + *config.ca_file + ")" : "");
}

// RequestName: no flags asks to wait in the queue for the name.
constexpr std::uint32_t kQueueForTheName = 0;
constexpr std::uint32_t kPrimaryOwner = 1;
constexpr std::uint32_t kInQueue = 2;
constexpr std::uint32_t kAlreadyOwner = 4;

}  // namespace

struct Control::Bus {
    std::unique_ptr<Connection> connection;
    std::unique_ptr<sdbus::IProxy> driver;  // org.freedesktop.DBus, for the callers' user ids
    std::unique_ptr<sdbus::IObject> object;
    bool queued = false;  // waiting for the name
};

// A call held with the connection it came on, which must outlive it: the
// last share of the agent can go first when the loop is torn down with a
// call still waiting to be served.
struct Control::Served {
    std::shared_ptr<Bus> bus;
    sdbus::MethodCall call;  // goes before the connection
};

Control::Control(asio::any_io_executor executor, std::shared_ptr<watchers::ReportClient> client, Reread reread)
    : executor_(std::move(executor)), client_(std::move(client)), reread_(std::move(reread)), pause_timer_(executor_) {
    const auto& config = client_->config();
    // One server, one pause, whatever spelling of its host.
    pause_file_ = pause_file(server_host(config), config.port);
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
    if (service_notify::enabled()) {
        control->tell_service_manager();
        std::weak_ptr<Control> weak = control;
        control->client_->set_on_reported([weak] {
            if (auto self = weak.lock()) self->tell_service_manager();
        });
    }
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
    tell_service_manager();
    // One timer for every pause: re-armed here and cancelled at a resume, so
    // that the task waiting on an earlier end ends with it.
    pause_timer_.cancel();
    co_await client_->pause();
    if (!until || pause_generation_ != generation) co_return;
    pause_timer_.expires_at(*until);
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), generation]() -> asio::awaitable<void> {
            boost::system::error_code ec;
            co_await self->pause_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!ec && self->pause_generation_ == generation) self->resume(true);
        },
        asio::detached);
}

void Control::resume(bool ran_out) {
    ++pause_generation_;
    pause_timer_.cancel();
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
    tell_service_manager();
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
    // Valid JSON whatever a peer's string held.
    return status.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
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

void Control::tell_service_manager() {
    if (!service_notify::enabled()) return;
    // The line is written only when what it shows changed, not at every heartbeat.
    const auto& away = client_->server_away_since();
    const ToldState state{paused_, paused_until_, away, away && client_->config().spool ? client_->kept_rows() : 0};
    if (told_ && *told_ == state) return;
    told_ = state;
    auto line = status_line();
    if (line == told_line_) return;
    service_notify::send("STATUS=" + line);
    told_line_ = std::move(line);
}

asio::awaitable<void> Control::offer_on_bus() {
    const auto& config = client_->config();
    const std::string name = bus_name(server_host(config), config.port);
    auto connection = Connection::open_session(executor_);
    if (!connection) {
        log().warn("No status, pause or resume for this agent: {}", connection.error().full_text());
        co_return;
    }
    auto bus = std::make_shared<Bus>();
    bus->connection = std::move(*connection);
    auto driver = bus->connection->proxy("org.freedesktop.DBus", "/org/freedesktop/DBus");
    if (!driver) {
        log().warn("No status, pause or resume for this agent: {}", driver.error().full_text());
        co_return;
    }
    bus->driver = std::move(*driver);
    auto listening = watchers::dbus_connection::listen(
        *bus->driver, {{"org.freedesktop.DBus", "NameAcquired", [name, queued = &bus->queued](sdbus::Signal& signal) {
                            std::string acquired;
                            try {
                                signal >> acquired;
                            } catch (const sdbus::Error&) {
                                return;
                            }
                            if (acquired != name || !*queued) return;
                            *queued = false;
                            log().error("The name {} on the session bus was let go and passed to this agent: status, "
                                        "pause and resume reach it",
                                        name);
                        }}});
    if (!listening) {
        log().warn("No status, pause or resume for this agent: {}", listening.error().full_text());
        co_return;
    }
    try {
        bus->object = sdbus::createObject(bus->connection->bus(), std::string(kObjectPath));
        std::weak_ptr<Control> weak = weak_from_this();
        // Weak: the object that holds the handlers is the bus's own.
        std::weak_ptr<Bus> weak_bus = bus;
        auto handler = [this, weak, weak_bus](Method method) {
            return [this, weak, weak_bus, method](sdbus::MethodCall call) {
                // Served from a task of its own: the bus is busy dispatching this very call.
                asio::post(executor_, [this, weak, method, served = Served{weak_bus.lock(), std::move(call)}]() {
                    auto self = weak.lock();
                    if (!self || closed_) return;
                    std::erase_if(serving_, [](const auto& signal) { return signal.expired(); });
                    auto cancel = std::make_shared<asio::cancellation_signal>();
                    serving_.push_back(cancel);
                    // The signal outlives the task: its completion holds it,
                    // and hands it to the loop once more, past the task's end.
                    asio::co_spawn(executor_, serve(self, served, method),
                                   asio::bind_cancellation_slot(cancel->slot(),
                                                                [executor = executor_, cancel](std::exception_ptr) {
                                                                    asio::post(executor, [cancel] {});
                                                                }));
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
                                                       kQueueForTheName);
    auto answer = reply ? watchers::dbus_connection::read_reply<std::uint32_t>(*reply)
                        : plovik::Result<std::uint32_t>(std::unexpected(reply.error()));
    if (!answer || (*answer != kPrimaryOwner && *answer != kAlreadyOwner && *answer != kInQueue)) {
        log().error("No status, pause or resume for this agent: the name {} {}", name,
                    answer ? fmt::format("cannot be had (answer {})", *answer)
                           : "cannot be had: " + answer.error().full_text());
        co_return;
    }
    if (*answer == kInQueue) {
        // Whoever holds the name would answer the user's commands: said
        // once, with the holder, and the name is taken when it is let go.
        bus->queued = true;
        auto pid_reply = co_await bus->connection->call_method(*bus->driver, "org.freedesktop.DBus",
                                                               "GetConnectionUnixProcessID", name);
        auto pid = pid_reply ? watchers::dbus_connection::read_reply<std::uint32_t>(*pid_reply)
                             : plovik::Result<std::uint32_t>(std::unexpected(pid_reply.error()));
        // Unless it was let go meanwhile and already passed on.
        if (bus->queued) {
            log().error("The name {} on the session bus is held by {}: status, pause and resume reach this agent once "
                        "it lets the name go",
                        name, pid ? describe_process(*pid) : "another process");
        }
    } else {
        log().debug("Serving {} on the session bus", name);
    }
    bus_ = std::move(bus);
}

void Control::close() {
    closed_ = true;
    for (const auto& weak : serving_) {
        if (auto signal = weak.lock()) signal->emit(asio::cancellation_type::terminal);
    }
    serving_.clear();
}

asio::awaitable<void> Control::serve(std::shared_ptr<Control> self, Served served, Method method) {
    if (!bus_ || !served.bus) co_return;
    auto& bus = *served.bus;
    auto& call = served.call;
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

}  // namespace plovik::control
