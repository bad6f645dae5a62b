#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "kv-client/kv_client.h"
#include "kv-models/time_text.h"
#include "watchers/src/config/config.h"

namespace watchers {

namespace idle {
struct IdleStatus;
}  // namespace idle
namespace presence {
class Presence;
}  // namespace presence

namespace asio = boost::asio;

// The one object through which every observation is reported. Its settings
// never change once built (only the spool's state does); shared by the two
// watcher tasks and the delivery task on the one event-loop thread.
class ReportClient : public std::enable_shared_from_this<ReportClient> {
public:
    // Creates the server client and, unless no_server, the idle and then the
    // window bucket. Without the spool it retries while the server refuses
    // connections; with it a failure that may pass leaves the buckets to the
    // delivery task, and only a final answer ends start-up.
    static asio::awaitable<plovik::Result<std::shared_ptr<ReportClient>>> create(config::Config config);
    // A report client without a server client, for probing watchers: the
    // settings' no_server is forced on, so nothing is ever sent.
    static std::shared_ptr<ReportClient> offline(config::Config config);

    const config::Config& config() const { return config_; }
    const std::string& idle_bucket_name() const { return idle_bucket_name_; }
    const std::string& active_window_bucket_name() const { return active_window_bucket_name_; }

    // The session's presence signals, which the watchers ask; null when
    // there are none. Set once, before the watchers start.
    presence::Presence* presence() const { return presence_.get(); }
    void set_presence(std::shared_ptr<presence::Presence> presence) { presence_ = std::move(presence); }

    asio::awaitable<plovik::Status> handle_idle_status(idle::IdleStatus status);
    asio::awaitable<plovik::Status> send_active_window(std::string app_id, std::string title);
    asio::awaitable<plovik::Status> send_active_window_with_extra(
        std::string app_id, std::string title, std::optional<std::map<std::string, std::string>> extra);

    // The pair to report after the filters, or nothing when a rule suppresses it.
    std::optional<std::pair<std::string, std::string>> get_filtered_data(std::string app_id,
                                                                         std::string title) const;

    ~ReportClient();

    // Heartbeats kept on disk right now (0 without the spool).
    std::size_t kept_rows() const;
    // Whether the delivery task is running.
    bool delivering() const;

private:
    struct Keeping;

    ReportClient(std::unique_ptr<kv_client::KvClient> client, config::Config config, std::string hostname);

    asio::awaitable<plovik::Status> ping(bool is_idle, kv_models::Timestamp timestamp,
                                         std::chrono::nanoseconds duration);
    // Live, or into the spool when the bucket has kept rows or the server
    // cannot take it now.
    asio::awaitable<plovik::Status> send_heartbeat(const std::string& bucket, const kv_models::Event& event,
                                                   double pulsetime);
    bool keep(const std::string& bucket, const kv_models::Event& event, double pulsetime, const std::string& cause);
    void start_delivery();
    asio::awaitable<void> deliver(std::shared_ptr<ReportClient> self);

    std::unique_ptr<kv_client::KvClient> client_;
    config::Config config_;
    std::string idle_bucket_name_;
    std::string active_window_bucket_name_;
    std::unique_ptr<Keeping> keeping_;  // null without the spool
    std::shared_ptr<presence::Presence> presence_;
};

}  // namespace watchers
