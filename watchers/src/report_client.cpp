#include "watchers/src/report_client.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <functional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/dirs.h"
#include "common/log.h"
#include "common/utf8.h"
#include "kv-client/send_failure.h"
#include "kv-client/spool.h"
#include "watchers/src/watchers/idle.h"

namespace watchers {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::report_client");
    return logger;
}

plovik::Result<std::string> read_hostname() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (::gethostname(buffer.data(), buffer.size()) != 0) {
        return plovik::fail(plovik::Error("Failed to read the host name", plovik::Error(plovik::errno_text(errno))));
    }
    std::string name(buffer.data());
    if (!plovik::is_valid_utf8(name)) return plovik::fail("The host name is not valid UTF-8");
    return name;
}

// Only a refused connection is worth retrying: the server may be starting.
asio::awaitable<plovik::Status> run_with_retries(const std::function<asio::awaitable<plovik::Status>()>& request) {
    constexpr std::array<std::chrono::seconds, 3> kDelays{1s, 2s, 4s};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::size_t attempt = 0; attempt < kDelays.size(); ++attempt) {
        auto result = co_await request();
        if (result) co_return result;
        const std::string text = result.error().full_text();
        if (text.find("tcp connect error: Connection refused") == std::string::npos) co_return result;
        log().warn("Failed to connect on attempt #{}, retrying: {}", attempt, text);
        timer.expires_after(kDelays[attempt]);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return co_await request();
}

long long whole_seconds(nanoseconds span) { return std::chrono::duration_cast<std::chrono::seconds>(span).count(); }

// A bucket made at start-up must not hold the watchers back for the whole
// request time limit when the server does not answer.
constexpr auto kStartUpCreationLimit = 5s;
constexpr auto kFirstBackoff = 1s;
constexpr auto kLongestBackoff = 60s;

// "~/.local/state/plovik/spool.sqlite" for the user's own home.
std::string shown_path(const std::filesystem::path& path) {
    const auto home = plovik::home_dir();
    if (home) {
        const std::string prefix = home->string() + "/";
        if (path.string().starts_with(prefix)) return "~/" + path.string().substr(prefix.size());
    }
    return path.string();
}

}  // namespace

// The spool's state. The report client is otherwise unchanged once built;
// this is the part that follows the server's availability.
struct ReportClient::Keeping {
    std::string server;  // "host:port", as the rows are keyed
    std::optional<std::filesystem::path> path;
    std::uint64_t max_bytes = 0;
    std::unique_ptr<kv_client::Spool> spool;  // open only while something is kept
    std::set<std::string> to_create;          // buckets the server does not have (yet)
    std::map<std::string, std::string> bucket_types;
    std::string last_cause;
    bool delivering = false;
    bool announced = false;  // the "not taking heartbeats" line of this backlog
    bool bound_announced = false;
    bool open_failure_logged = false;
    asio::any_io_executor executor;

    const std::string& type_of(const std::string& bucket) { return bucket_types[bucket]; }

    // Opens the spool; one error line per run of failures.
    bool open() {
        if (spool) return true;
        if (!path) {
            if (!open_failure_logged) log().error("Cannot keep heartbeats: the home directory is unknown");
            open_failure_logged = true;
            return false;
        }
        auto opened = kv_client::Spool::open(*path, server, max_bytes);
        if (!opened) {
            if (!open_failure_logged) {
                log().error("Cannot keep heartbeats in {}: {}; sending them live only", path->string(),
                            opened.error().full_text());
            }
            open_failure_logged = true;
            return false;
        }
        open_failure_logged = false;
        spool = std::move(*opened);
        return true;
    }
};

ReportClient::ReportClient(std::unique_ptr<kv_client::KvClient> client, config::Config config, std::string hostname)
    : client_(std::move(client)),
      config_(std::move(config)),
      idle_bucket_name_("kv-watcher-afk_" + hostname),
      active_window_bucket_name_("kv-watcher-window_" + hostname) {}

std::shared_ptr<ReportClient> ReportClient::offline(config::Config config) {
    config.no_server = true;
    return std::shared_ptr<ReportClient>(new ReportClient(nullptr, std::move(config), ""));
}

ReportClient::~ReportClient() = default;

std::size_t ReportClient::kept_rows() const {
    return keeping_ && keeping_->spool ? keeping_->spool->rows() : 0;
}

bool ReportClient::delivering() const { return keeping_ && keeping_->delivering; }

asio::awaitable<plovik::Result<std::shared_ptr<ReportClient>>> ReportClient::create(config::Config config) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto kv = kv_client::KvClient::new_with_api_key(executor, config.client_host(), config.port, "plovik",
                                                    config.api_key,
                                                    config.https ? std::optional(kv_client::tls::Settings{
                                                                       config.ca_file.value_or("")})
                                                                 : std::nullopt);
    if (!kv) co_return std::unexpected(std::move(kv.error()));
    auto hostname = read_hostname();
    if (!hostname) co_return std::unexpected(std::move(hostname.error()));
    std::shared_ptr<ReportClient> client(new ReportClient(std::move(*kv), std::move(config), std::move(*hostname)));
    if (client->config_.no_server) co_return client;
    const std::array<std::pair<std::string, std::string>, 2> buckets{
        std::pair{client->idle_bucket_name_, std::string("afkstatus")},
        std::pair{client->active_window_bucket_name_, std::string("currentwindow")}};
    auto& kv_client = *client->client_;

    if (!client->config_.spool) {
        for (const auto& [name, type] : buckets) {
            auto created = co_await run_with_retries([&]() { return kv_client.create_bucket_simple(name, type); });
            if (!created) {
                co_return std::unexpected(created.error().context(fmt::format("Failed to create bucket {}", name)));
            }
        }
        co_return client;
    }

    client->keeping_ = std::make_unique<Keeping>();
    auto& keeping = *client->keeping_;
    keeping.executor = executor;
    keeping.server = fmt::format("{}:{}", client->config_.client_host(), client->config_.port);
    keeping.path = kv_client::Spool::default_path();
    keeping.max_bytes = std::uint64_t{client->config_.spool_max_mib} * 1024 * 1024;
    for (const auto& [name, type] : buckets) keeping.bucket_types[name] = type;

    // What an earlier run could not deliver goes first.
    std::error_code ignored;
    if (keeping.path && std::filesystem::exists(*keeping.path, ignored) && keeping.open()) {
        if (keeping.spool->rows() == 0) keeping.spool.reset();
    }

    asio::steady_timer limit(executor);
    for (const auto& [name, type] : buckets) {
        limit.expires_after(kStartUpCreationLimit);
        auto outcome = co_await (kv_client.create_bucket_simple(name, type) ||
                                 limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1) {
            keeping.to_create.insert(name);
            keeping.last_cause = "operation timed out";
            continue;
        }
        const auto& created = std::get<0>(outcome);
        if (created) continue;
        const auto failure = kv_client::classify(created.error());
        // A wrong key or another refusal is a setting to fix, and is seen at once.
        const bool wrong_key = (failure.status == 401 || failure.status == 403) && client->config_.api_key;
        if (!failure.transient() || wrong_key) {
            co_return std::unexpected(created.error().context(fmt::format("Failed to create bucket {}", name)));
        }
        keeping.to_create.insert(name);
        keeping.last_cause = failure.cause;
    }
    if (!keeping.to_create.empty()) {
        log().warn("The server at {} cannot create the buckets now ({}); they are created once it can",
                   keeping.server, keeping.last_cause);
    }
    if (!keeping.to_create.empty() || keeping.spool) client->start_delivery();
    co_return client;
}

asio::awaitable<plovik::Status> ReportClient::send_heartbeat(const std::string& bucket,
                                                            const kv_models::Event& event, double pulsetime) {
    if (!keeping_) {
        co_return co_await run_with_retries([&]() { return client_->heartbeat(bucket, event, pulsetime); });
    }
    auto& keeping = *keeping_;
    // Behind the kept rows, so that the server receives everything in order.
    if (keeping.to_create.contains(bucket) || (keeping.spool && keeping.spool->rows(bucket) > 0)) {
        if (keep(bucket, event, pulsetime, keeping.last_cause)) co_return plovik::Status{};
    }
    auto sent = co_await client_->heartbeat(bucket, event, pulsetime);
    if (sent) co_return sent;
    // An iteration cut off by its time limit (a server that takes the request
    // and never answers): kept all the same. The server may have it already;
    // sent again, it merges into itself.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        keeping.last_cause = "no answer within the iteration's time limit";
        keep(bucket, event, pulsetime, keeping.last_cause);
        co_return sent;
    }
    const auto failure = kv_client::classify(sent.error());
    if (!failure.transient()) co_return sent;
    if (failure.status == 404) keeping.to_create.insert(bucket);
    keeping.last_cause = failure.cause;
    if (keep(bucket, event, pulsetime, failure.cause)) co_return plovik::Status{};
    co_return sent;
}

bool ReportClient::keep(const std::string& bucket, const kv_models::Event& event, double pulsetime,
                        const std::string& cause) {
    auto& keeping = *keeping_;
    if (!keeping.open()) return false;
    auto kept = keeping.spool->keep(bucket, keeping.type_of(bucket), event, pulsetime);
    if (!kept) {
        // Disk full or the file gone bad: closed, and opened again for the next one.
        if (!keeping.open_failure_logged) log().error("{}; sending live only", kept.error().full_text());
        keeping.open_failure_logged = true;
        if (keeping.spool->rows() == 0 && !keeping.delivering) keeping.spool.reset();
        return false;
    }
    if (!keeping.announced) {
        log().error("The server at {} is not taking heartbeats ({}); keeping them in {} until it does",
                    keeping.server, cause, shown_path(keeping.spool->path()));
        keeping.announced = true;
    }
    if (kept->bound_reached && !keeping.bound_announced) {
        log().warn("The spool {} holds its bound of {} MiB; the oldest kept heartbeats make room for new ones",
                   shown_path(keeping.spool->path()), config_.spool_max_mib);
        keeping.bound_announced = true;
    }
    start_delivery();
    return true;
}

void ReportClient::start_delivery() {
    if (keeping_->delivering) return;
    keeping_->delivering = true;
    asio::co_spawn(keeping_->executor, deliver(shared_from_this()), asio::detached);
}

// Sends the oldest kept row until none is left, creating the buckets the
// server lacks first; waits 1 s, doubling to 60 s, while the server does not
// take them. Runs beside the watcher tasks, which never wait for it.
asio::awaitable<void> ReportClient::deliver(std::shared_ptr<ReportClient> self) {
    auto& keeping = *keeping_;
    asio::steady_timer timer(keeping.executor);
    nanoseconds backoff = kFirstBackoff;
    std::size_t sent = 0;
    bool recreated = false;  // a 404 right after the bucket was made again waits like any failure
    try {
        while (true) {
            if (!keeping.to_create.empty()) {
                const std::string bucket = *keeping.to_create.begin();
                auto created = co_await client_->create_bucket_simple(bucket, keeping.type_of(bucket));
                if (created) {
                    keeping.to_create.erase(bucket);
                    log().info("Created bucket {} on the server at {}", bucket, keeping.server);
                    recreated = true;
                    backoff = kFirstBackoff;
                    continue;
                }
                const auto failure = kv_client::classify(created.error());
                if (!failure.transient()) {
                    log().error("The server at {} refuses to create bucket {}: {}", keeping.server, bucket,
                                failure.cause);
                }
            } else {
                if (!keeping.spool) break;
                auto row = keeping.spool->oldest();
                if (!row) {
                    log().error("{}", row.error().full_text());
                } else if (!*row) {
                    break;
                } else {
                    const auto& heartbeat = **row;
                    keeping.bucket_types.try_emplace(heartbeat.bucket, heartbeat.bucket_type);
                    keeping.spool->set_in_flight(heartbeat.id);
                    auto result = co_await client_->heartbeat(heartbeat.bucket, heartbeat.event, heartbeat.pulsetime);
                    keeping.spool->set_in_flight(std::nullopt);
                    if (result) {
                        if (auto removed = keeping.spool->remove(heartbeat.id); !removed) {
                            log().error("{}", removed.error().full_text());
                        }
                        ++sent;
                        recreated = false;
                        backoff = kFirstBackoff;
                        continue;
                    }
                    const auto failure = kv_client::classify(result.error());
                    if (failure.status == 404 && !recreated) {
                        keeping.to_create.insert(heartbeat.bucket);
                        continue;
                    }
                    if (!failure.transient()) {
                        log().error("The server at {} refuses a kept heartbeat of bucket {} for good, removing it: {}",
                                    keeping.server, heartbeat.bucket, failure.cause);
                        if (auto removed = keeping.spool->remove(heartbeat.id); !removed) {
                            log().error("{}", removed.error().full_text());
                        }
                        continue;
                    }
                    if (failure.status == 404) keeping.to_create.insert(heartbeat.bucket);
                    keeping.last_cause = failure.cause;
                }
            }
            recreated = false;
            timer.expires_after(backoff);
            co_await timer.async_wait(asio::use_awaitable);
            backoff = std::min<nanoseconds>(backoff * 2, kLongestBackoff);
        }
    } catch (const std::exception& e) {
        log().error("Delivering the kept heartbeats failed: {}", e.what());
    }
    keeping.delivering = false;
    if (sent > 0) log().info("Delivered {} kept heartbeats to the server at {}", sent, keeping.server);
    if (keeping.spool && keeping.spool->rows() == 0) {
        // Nothing kept: the database is closed until something must be kept again.
        keeping.spool.reset();
        keeping.announced = false;
        keeping.bound_announced = false;
    }
    (void)self;
}

asio::awaitable<plovik::Status> ReportClient::ping(bool is_idle, kv_models::Timestamp timestamp, nanoseconds duration) {
    kv_models::Event event;
    event.timestamp = timestamp;
    event.duration = duration;
    event.data.emplace("status", is_idle ? "afk" : "not-afk");
    if (config_.no_server) co_return plovik::Status{};
    const double pulsetime = static_cast<double>(whole_seconds(config_.idle_timeout + config_.poll_time_idle));
    auto sent = co_await send_heartbeat(idle_bucket_name_, event, pulsetime);
    if (!sent) co_return std::unexpected(sent.error().context("Failed to send heartbeat"));
    co_return sent;
}

asio::awaitable<plovik::Status> ReportClient::handle_idle_status(idle::IdleStatus status) {
    using Kind = idle::IdleStatus::Kind;
    const auto t = status.last_input_time;
    const auto time_text = kv_models::utc_seconds_text(t);
    if (status.kind == Kind::Idle) {
        const auto seconds = whole_seconds(status.duration);
        if (status.changed) {
            log().debug("Reporting as changed to idle for {} seconds since {}", seconds, time_text);
            auto first = co_await ping(false, t, nanoseconds::zero());
            if (!first) co_return first;
            co_return co_await ping(true, t, status.duration + 1ms);
        }
        log().trace("Reporting as idle for {} seconds since {}", seconds, time_text);
        co_return co_await ping(true, t, status.duration);
    }
    if (status.changed) {
        log().debug("Reporting as no longer idle at {}", time_text);
        auto first = co_await ping(true, t - 1ms, nanoseconds::zero());
        if (!first) co_return first;
        co_return co_await ping(false, t, nanoseconds::zero());
    }
    log().trace("Reporting as not idle at {}", time_text);
    co_return co_await ping(false, t, nanoseconds::zero());
}

std::optional<std::pair<std::string, std::string>> ReportClient::get_filtered_data(std::string app_id,
                                                                                   std::string title) const {
    for (const config::Filter& filter : config_.filters) {
        auto result = filter.apply(app_id, title);
        switch (result.kind) {
            case config::FilterResult::Kind::Skip: continue;
            case config::FilterResult::Kind::Match: log().trace("Matched a filter, not reported"); return std::nullopt;
            case config::FilterResult::Kind::Undecided: return std::nullopt;  // warned where it happened
            case config::FilterResult::Kind::Replace: {
                auto& replacement = result.replacement;
                if (replacement.replace_app_id) {
                    log().trace("Replacing app_id by {}", *replacement.replace_app_id);
                    app_id = std::move(*replacement.replace_app_id);
                }
                if (replacement.replace_title) {
                    log().trace("Replacing title by {}", *replacement.replace_title);
                    title = std::move(*replacement.replace_title);
                }
                return std::pair{std::move(app_id), std::move(title)};
            }
        }
    }
    return std::pair{std::move(app_id), std::move(title)};
}

asio::awaitable<plovik::Status> ReportClient::send_active_window(std::string app_id, std::string title) {
    co_return co_await send_active_window_with_extra(std::move(app_id), std::move(title), std::nullopt);
}

asio::awaitable<plovik::Status> ReportClient::send_active_window_with_extra(
    std::string app_id, std::string title, std::optional<std::map<std::string, std::string>> extra) {
    auto filtered = get_filtered_data(std::move(app_id), std::move(title));
    if (!filtered) co_return plovik::Status{};
    log().trace("Reporting app_id: {}, title: {}", filtered->first, filtered->second);

    kv_models::Event event;
    event.data.emplace("app", std::move(filtered->first));
    event.data.emplace("title", std::move(filtered->second));
    if (extra) {
        for (auto& [key, value] : *extra) event.data.insert_or_assign(key, std::move(value));
    }
    event.timestamp = kv_models::now_utc();
    if (config_.no_server) co_return plovik::Status{};

    const double pulsetime = static_cast<double>(whole_seconds(config_.poll_time_window) + 1);
    auto sent = co_await send_heartbeat(active_window_bucket_name_, event, pulsetime);
    if (!sent) co_return std::unexpected(sent.error().context("Failed to send heartbeat for active window"));
    co_return sent;
}

}  // namespace watchers
