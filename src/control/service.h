#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/system_timer.hpp>
#include <sdbus-c++/Message.h>

#include "common/error.h"
#include "kv-models/time_text.h"
#include "watchers/src/config/config.h"

namespace watchers {
class ReportClient;
}

namespace plovik::control {

namespace asio = boost::asio;

// The running agent's side: its interface on the session bus (described by
// com._q7x9.Plovik.Agent.xml beside this file), its pause and
// its reload. Lives on the loop's thread for the agent's life.
class Control : public std::enable_shared_from_this<Control> {
public:
    // Re-reads the configuration file with the command line's values on top.
    using Reread = std::function<plovik::Result<watchers::config::Config>()>;

    // Takes up a pause an earlier run left, then offers the interface; a
    // session bus that cannot be reached leaves the agent running without it.
    static asio::awaitable<std::shared_ptr<Control>> start(std::shared_ptr<watchers::ReportClient> client,
                                                           Reread reread);
    ~Control();

    // SIGHUP: the new filters, timeout and periods take effect at the next
    // iteration; a bad file leaves the running settings.
    void reload();

    // Nothing is sent or kept until `until` (or a resume, when none); kept in
    // the pause file across restarts.
    asio::awaitable<void> pause(std::optional<std::chrono::system_clock::time_point> until);
    // Reporting again: asked for, or the pause's end reached (`ran_out`).
    void resume(bool ran_out);

    // The status as JSON text, as GetStatus answers it.
    std::string status_json() const;
    // The one line the service manager shows.
    std::string status_line() const;

    // The agent is ending: the calls still being served are given up, so
    // that none holds the bus, and with it the agent, past the loop.
    void close();

private:
    struct Bus;
    struct Served;
    Control(asio::any_io_executor executor, std::shared_ptr<watchers::ReportClient> client, Reread reread);

    enum class Method { GetStatus, Pause, Resume };
    asio::awaitable<void> offer_on_bus();
    asio::awaitable<void> serve(std::shared_ptr<Control> self, Served served, Method method);
    // STATUS= to a service manager, when what the line shows changed.
    void tell_service_manager();

    asio::any_io_executor executor_;
    std::shared_ptr<watchers::ReportClient> client_;
    Reread reread_;
    std::optional<std::filesystem::path> pause_file_;
    bool paused_ = false;
    std::optional<std::chrono::system_clock::time_point> paused_until_;
    std::uint64_t pause_generation_ = 0;  // a later pause or resume outdates a pause's timer
    asio::system_timer pause_timer_;
    std::string announced_address_;
    std::shared_ptr<Bus> bus_;
    // One per call being served; each completion keeps its own alive.
    std::vector<std::weak_ptr<asio::cancellation_signal>> serving_;
    bool closed_ = false;
    struct ToldState {
        bool paused;
        std::optional<std::chrono::system_clock::time_point> until;
        std::optional<kv_models::Timestamp> away_since;
        std::size_t kept;
        bool operator==(const ToldState&) const = default;
    };
    std::optional<ToldState> told_;
    std::string told_line_;
};

}  // namespace plovik::control
