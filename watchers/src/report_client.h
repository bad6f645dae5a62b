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

namespace asio = boost::asio;

// The one object through which every observation is reported. Immutable once
// built; shared by the two watcher tasks on the one event-loop thread.
class ReportClient {
public:
    // Creates the server client and, unless no_server, the idle and then the
    // window bucket, retrying while the server refuses connections.
    static asio::awaitable<plovik::Result<std::shared_ptr<ReportClient>>> create(config::Config config);
    // A report client without a server client, for probing watchers: the
    // settings' no_server is forced on, so nothing is ever sent.
    static std::shared_ptr<ReportClient> offline(config::Config config);

    const config::Config& config() const { return config_; }
    const std::string& idle_bucket_name() const { return idle_bucket_name_; }
    const std::string& active_window_bucket_name() const { return active_window_bucket_name_; }

    asio::awaitable<plovik::Status> handle_idle_status(idle::IdleStatus status);
    asio::awaitable<plovik::Status> send_active_window(std::string app_id, std::string title);
    asio::awaitable<plovik::Status> send_active_window_with_extra(
        std::string app_id, std::string title, std::optional<std::map<std::string, std::string>> extra);

    // The pair to report after the filters, or nothing when a rule suppresses it.
    std::optional<std::pair<std::string, std::string>> get_filtered_data(std::string app_id,
                                                                         std::string title) const;

private:
    ReportClient(std::unique_ptr<kv_client::KvClient> client, config::Config config, std::string hostname);

    asio::awaitable<plovik::Status> ping(bool is_idle, kv_models::Timestamp timestamp,
                                         std::chrono::nanoseconds duration);

    std::unique_ptr<kv_client::KvClient> client_;
    config::Config config_;
    std::string idle_bucket_name_;
    std::string active_window_bucket_name_;
};

}  // namespace watchers
