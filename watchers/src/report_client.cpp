#include "watchers/src/report_client.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"
#include "kv-client/delivery.h"
#include "watchers/src/watchers.h"
#include "watchers/src/watchers/idle.h"

namespace watchers {
namespace {
// A time written into a line only when the line is written: formatting it
// at every idle iteration, for trace lines that are off, was a fifth of its cost.
struct LogTime {
    kv_models::Timestamp at;
};
}  // namespace
}  // namespace watchers

template <>
struct fmt::formatter<watchers::LogTime> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const watchers::LogTime& time, Context& context) const {
        return fmt::formatter<std::string_view>::format(kv_models::utc_seconds_text(time.at), context);
    }
};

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
// The request is a callable that starts it again, a template rather than a
// std::function, which would allocate for each heartbeat; kept in the
// coroutine's frame, so that the caller may hand the awaitable on.
template <class Request>
asio::awaitable<plovik::Status> run_with_retries(Request request) {
    constexpr std::array<std::chrono::seconds, 3> kDelays{1s, 2s, 4s};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::size_t attempt = 0; attempt < kDelays.size(); ++attempt) {
        auto result = co_await request();
        if (result) {
            if (attempt > 0) plovik::log::cleared(log(), {"Failed to connect on attempt #"}, "Connected to the server");
            co_return result;
        }
        const std::string text = result.error().full_text();
        if (text.find("tcp connect error: Connection refused") == std::string::npos) co_return result;
        log().warn("Failed to connect on attempt #{}, retrying: {}", attempt, text);
        timer.expires_after(kDelays[attempt]);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return co_await request();
}

// More than this between the wall and the steady clock from one heartbeat
// to the next is a step of the wall clock, not time that passed.
constexpr nanoseconds kClockStep = 2s;

long long whole_seconds(nanoseconds span) { return std::chrono::duration_cast<std::chrono::seconds>(span).count(); }

// What is sent of an application id or a title: longer ones are cut at a
// character boundary, before the filters, so that the rules decide on what goes out.
constexpr std::size_t kLongestText = 4096;

bool cut_to_limit(std::string& text) {
    if (text.size() <= kLongestText) return false;
    std::size_t end = kLongestText;
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
    text.resize(end);
    return true;
}

// Fills an event's data with texts, reusing the nodes and string buffers of
// what it held before, so that a heartbeat like the last allocates nothing.
// Keys put in the order the data had them only have their values written.
class DataWriter {
public:
    using Data = std::map<std::string, nlohmann::json>;
    explicit DataWriter(Data& data) : data_(data), next_(data.begin()) {}
    ~DataWriter() {
        if (!reordered_) data_.erase(next_, data_.end());
    }
    DataWriter(const DataWriter&) = delete;
    DataWriter& operator=(const DataWriter&) = delete;

    // A key put twice keeps the second value.
    void put(std::string_view key, std::string_view value) {
        if (!reordered_ && next_ != data_.end() && next_->first == key) {
            set((next_++)->second, value);
            return;
        }
        if (!reordered_) {
            // Out of the old order: what is left of the old data becomes spare nodes.
            while (next_ != data_.end()) spare_.insert(data_.extract(next_++));
            reordered_ = true;
        }
        if (spare_.empty()) {
            data_.insert_or_assign(std::string(key), std::string(value));
            return;
        }
        auto node = spare_.extract(spare_.begin());
        node.key().assign(key);
        set(node.mapped(), value);
        if (auto put = data_.insert(std::move(node)); !put.inserted) set(put.position->second, value);
    }

private:
    static void set(nlohmann::json& json, std::string_view value) {
        if (!json.is_string()) {
            json = std::string(value);
            return;
        }
        // Mostly the value of the last heartbeat: compared, not copied again.
        auto& text = json.get_ref<std::string&>();
        if (text != value) text.assign(value);
    }

    Data& data_;
    Data::iterator next_;  // the first node not put yet, while the puts keep the old order
    bool reordered_ = false;
    Data spare_;
};

}  // namespace

ReportClient::ReportClient(std::shared_ptr<kv_client::KvClient> client, config::Config config, std::string hostname)
    : client_(std::move(client)),
      config_(std::move(config)),
      idle_bucket_name_("kv-watcher-afk_" + hostname),
      active_window_bucket_name_("kv-watcher-window_" + hostname) {}

std::shared_ptr<ReportClient> ReportClient::offline(config::Config config) {
    config.no_server = true;
    return std::shared_ptr<ReportClient>(new ReportClient(nullptr, std::move(config), ""));
}

ReportClient::~ReportClient() = default;

std::size_t ReportClient::kept_rows() const { return delivery_ ? delivery_->waiting() : 0; }

bool ReportClient::delivering() const { return delivery_ && delivery_->delivering(); }

asio::awaitable<plovik::Result<std::shared_ptr<ReportClient>>> ReportClient::create(config::Config config,
                                                                                   kv_client::Schedule schedule) {
    auto executor = co_await asio::this_coro::executor;
    // An agent that sends nothing is no second agent for the server.
    auto kv = kv_client::KvClient::new_with_api_key(executor, config.client_host(), config.port, "plovik",
                                                    config.api_key,
                                                    config.https ? std::optional(kv_client::tls::Settings{
                                                                       config.ca_file.value_or("")})
                                                                 : std::nullopt,
                                                    !config.no_server);
    if (!kv) co_return std::unexpected(std::move(kv.error()));
    auto hostname = read_hostname();
    if (!hostname) co_return std::unexpected(std::move(hostname.error()));
    std::shared_ptr<ReportClient> client(new ReportClient(std::move(*kv), std::move(config), std::move(*hostname)));
    if (client->config_.no_server) co_return client;
    std::vector<kv_client::Delivery::Bucket> buckets{{client->idle_bucket_name_, "afkstatus"},
                                                     {client->active_window_bucket_name_, "currentwindow"}};

    if (!client->config_.spool) {
        for (const auto& [name, type] : buckets) {
            auto created = co_await run_with_retries([&]() { return client->client_->create_bucket_simple(name, type); });
            if (!created) {
                co_return std::unexpected(created.error().context(fmt::format("Failed to create bucket {}", name)));
            }
        }
        co_return client;
    }

    // The watchers start at once: the buckets are made by the delivery task
    // as soon as the server answers, and what comes before waits behind them.
    kv_client::Delivery::Options options;
    options.server = fmt::format("{}:{}", client->config_.client_host(), client->config_.port);
    options.path = kv_client::Spool::default_path();
    options.max_bytes = std::uint64_t{client->config_.spool_max_mib} * 1024 * 1024;
    options.schedule = schedule;
    client->delivery_ = kv_client::Delivery::start(executor, client->client_, std::move(options), std::move(buckets));
    co_return client;
}

// Not a coroutine, nor are ping and handle_idle_status: the awaitable of the
// request is handed on, so that a heartbeat passes through no frame that
// would only pass its outcome back.
asio::awaitable<plovik::Status> ReportClient::send_heartbeat(const std::string& bucket,
                                                            const kv_models::Event& event, double pulsetime) {
    if (delivery_) return delivery_->send(bucket, event, pulsetime);
    return run_with_retries([client = client_.get(), &bucket, &event, pulsetime]() {
        return client->heartbeat(bucket, event, pulsetime);
    });
}

void ReportClient::reported(const plovik::Status& outcome) {
    if (!delivery_) {
        note_server(outcome);
    } else if (!delivery_->failing()) {
        // Kept is a success here; whether the server took it is the delivery's to say.
        server_away_since_.reset();
    } else if (!server_away_since_) {
        server_away_since_ = kv_models::now_utc();
    }
    if (on_reported_) on_reported_();
}

namespace {
asio::awaitable<plovik::Status> nothing_to_send() { co_return plovik::Status{}; }
}  // namespace

asio::awaitable<plovik::Status> ReportClient::ping(bool is_idle, kv_models::Timestamp timestamp, nanoseconds duration) {
    if (paused_ || asleep_) return nothing_to_send();
    // After a pause or a sleep nothing starts before the resume: the paused
    // time is no one's, the time asleep is "afk" already.
    if (timestamp < resumed_at_) {
        const auto cut = resumed_at_ - timestamp;
        duration = duration > cut ? duration - cut : nanoseconds::zero();
        timestamp = resumed_at_;
    }
    return send_idle(is_idle, timestamp, duration);
}

asio::awaitable<plovik::Status> ReportClient::send_idle(bool is_idle, kv_models::Timestamp timestamp,
                                                       nanoseconds duration) {
    if (config_.no_server) co_return plovik::Status{};
    check_clock();
    // A clock set back since the last input counts nothing, not less than nothing.
    duration = std::max(duration, nanoseconds::zero());
    const std::string& bucket = idle_bucket_name_;
    kv_models::Event event = take_spare_event(idle_slots_);
    event.timestamp = timestamp;
    event.duration = duration;
    DataWriter(event.data).put("status", is_idle ? "afk" : "not-afk");
    auto sent = co_await send_heartbeat(bucket, event, pulsetime_of(bucket));
    reported(sent);
    keep_event(bucket, idle_slots_, event, sent.has_value());
    if (!sent) co_return std::unexpected(sent.error().context("Failed to send heartbeat"));
    co_return sent;
}

asio::awaitable<plovik::Status> ReportClient::handle_idle_status(idle::IdleStatus status) {
    using Kind = idle::IdleStatus::Kind;
    const auto t = status.last_input_time;
    const LogTime time_text{t};
    if (status.kind == Kind::Idle) {
        const auto seconds = whole_seconds(status.duration);
        if (status.changed) {
            log().debug("Reporting as changed to idle for {} seconds since {}", seconds, time_text);
            return report_change(false, t, status.duration + 1ms);
        }
        log().trace("Reporting as idle for {} seconds since {}", seconds, time_text);
        return ping(true, t, status.duration);
    }
    if (status.changed) {
        log().debug("Reporting as no longer idle at {}", time_text);
        return report_change(true, t, nanoseconds::zero());
    }
    log().trace("Reporting as not idle at {}", time_text);
    return ping(false, t, nanoseconds::zero());
}

// The state it leaves ends at the change; the one it enters starts there.
asio::awaitable<plovik::Status> ReportClient::report_change(bool was_idle, kv_models::Timestamp at,
                                                           nanoseconds duration) {
    auto first = co_await ping(was_idle, was_idle ? at - 1ms : at, nanoseconds::zero());
    if (!first) co_return first;
    co_return co_await ping(!was_idle, at, duration);
}

std::optional<std::pair<std::string, std::string>> ReportClient::get_filtered_data(std::string app_id,
                                                                                   std::string title) const {
    Verdict verdict;
    auto sent = apply_filters(std::move(app_id), std::move(title), verdict);
    verdict.trace(sent);
    return sent;
}

std::optional<std::pair<std::string, std::string>> ReportClient::apply_filters(std::string app_id, std::string title,
                                                                               Verdict& verdict) const {
    for (const config::Filter& filter : config_.filters) {
        auto result = filter.apply(app_id, title);
        switch (result.kind) {
            case config::FilterResult::Kind::Skip: continue;
            case config::FilterResult::Kind::Match: verdict.matched = true; return std::nullopt;
            case config::FilterResult::Kind::Undecided: return std::nullopt;  // warned where it happened
            case config::FilterResult::Kind::Replace: {
                auto& replacement = result.replacement;
                if (replacement.replace_app_id) {
                    verdict.app_id_replaced = true;
                    app_id = std::move(*replacement.replace_app_id);
                }
                if (replacement.replace_title) {
                    verdict.title_replaced = true;
                    title = std::move(*replacement.replace_title);
                }
                return std::pair{std::move(app_id), std::move(title)};
            }
        }
    }
    return std::pair{std::move(app_id), std::move(title)};
}

void ReportClient::Verdict::trace(const std::optional<std::pair<std::string, std::string>>& sent) const {
    if (matched) log().trace("Matched a filter, not reported");
    if (!sent) return;
    if (app_id_replaced) log().trace("Replacing app_id by {}", sent->first);
    if (title_replaced) log().trace("Replacing title by {}", sent->second);
}

asio::awaitable<plovik::Status> ReportClient::send_active_window(std::string app_id, std::string title) {
    co_return co_await send_active_window_with_extra(std::move(app_id), std::move(title), std::nullopt);
}

asio::awaitable<plovik::Status> ReportClient::send_active_window_with_extra(
    std::string app_id, std::string title, std::optional<std::map<std::string, std::string>> extra) {
    const bool app_id_cut = cut_to_limit(app_id);
    const bool title_cut = cut_to_limit(title);
    if (app_id_cut || title_cut) {
        // Once per window, not once per iteration.
        auto window = std::pair{app_id, title};
        if (window != last_cut_) {
            log().debug("Cut {} to {} bytes: {}", app_id_cut && title_cut ? "the application id and title"
                                                  : app_id_cut             ? "the application id"
                                                                           : "the title",
                        kLongestText, app_id);
            last_cut_ = std::move(window);
        }
    }
    // The same window as the last time, with the same rules: the same verdict.
    if (!verdict_ || !current_window_ || current_window_->app_id != app_id || current_window_->title != title) {
        if (!current_window_) current_window_.emplace();
        current_window_->app_id = app_id;
        current_window_->title = title;
        Verdict verdict;
        current_window_->sent = apply_filters(std::move(app_id), std::move(title), verdict);
        verdict_ = verdict;
    }
    const auto& filtered = current_window_->sent;
    verdict_->trace(filtered);
    if (!filtered || paused_ || asleep_) co_return plovik::Status{};
    log().trace("Reporting app_id: {}, title: {}", filtered->first, filtered->second);

    if (config_.no_server) co_return plovik::Status{};
    check_clock();

    const std::string& bucket = active_window_bucket_name_;
    kv_models::Event event = take_spare_event(window_slots_);
    event.timestamp = kv_models::now_utc();
    {
        DataWriter data(event.data);
        data.put("app", filtered->first);
        data.put("title", filtered->second);
        if (extra) {
            for (const auto& [key, value] : *extra) data.put(key, value);
        }
    }

    auto sent = co_await send_heartbeat(bucket, event, pulsetime_of(bucket));
    reported(sent);
    keep_event(bucket, window_slots_, event, sent.has_value());
    if (!sent) co_return std::unexpected(sent.error().context("Failed to send heartbeat for active window"));
    co_return sent;
}

kv_models::Event ReportClient::take_spare_event(EventSlots& slots) {
    kv_models::Event event = std::move(slots.spare);
    event.id.reset();
    event.duration = nanoseconds::zero();
    return event;
}

void ReportClient::keep_event(const std::string& bucket, EventSlots& slots, kv_models::Event& event, bool sent) {
    // The heartbeat it replaces gives its nodes to the next one. Only the
    // data matter in the spare: take_spare_event sets the rest.
    if (sent) {
        if (slots.last == nullptr) slots.last = &last_heartbeats_[bucket];
        kv_models::Event& last = *slots.last;
        last.id = event.id;
        last.timestamp = event.timestamp;
        last.duration = event.duration;
        last.data.swap(event.data);
    }
    slots.spare.data.swap(event.data);
}

double ReportClient::pulsetime_of(const std::string& bucket) {
    // Zero: the server then starts a new event instead of joining the last.
    if (!fresh_.empty() && fresh_.erase(bucket) > 0) return 0.0;
    if (bucket == idle_bucket_name_) {
        return static_cast<double>(whole_seconds(config_.idle_timeout + config_.poll_time_idle));
    }
    return static_cast<double>(whole_seconds(config_.poll_time_window) + 1);
}

void ReportClient::check_clock() {
    const ClockReading now{kv_models::now_utc(), std::chrono::steady_clock::now()};
    if (last_clock_) {
        const auto step = (now.wall - last_clock_->wall) - (now.steady - last_clock_->steady);
        if (step > kClockStep || step < -kClockStep) {
            const bool forward = step > nanoseconds::zero();
            log().info("The system clock jumped {} by {} (set, or the machine slept): the events start afresh",
                       forward ? "forward" : "back",
                       short_duration(std::chrono::round<std::chrono::seconds>(forward ? step : -step)));
            fresh_ = {idle_bucket_name_, active_window_bucket_name_};
        }
    }
    last_clock_ = now;
}

void ReportClient::note_server(const plovik::Status& outcome) {
    // A final refusal is an answer too: the server is there.
    if (outcome || !kv_client::classify(outcome.error()).transient()) {
        server_away_since_.reset();
    } else if (!server_away_since_) {
        server_away_since_ = kv_models::now_utc();
    }
}

asio::awaitable<void> ReportClient::pause() {
    if (paused_) co_return;
    paused_ = true;
    if (config_.no_server) co_return;
    const auto now = kv_models::now_utc();
    // The last data once more at this moment ends each current event here.
    const auto ends = last_heartbeats_;
    for (auto [bucket, event] : ends) {
        if (event.timestamp < resumed_at_) continue;  // ended at the last pause already
        event.timestamp = now;
        event.duration = nanoseconds::zero();
        const double pulsetime = pulsetime_of(bucket);
        auto sent = co_await send_heartbeat(bucket, event, pulsetime);
        reported(sent);
        if (!sent) {
            log().warn("Could not end the current event of {} at the pause: {}", bucket, sent.error().full_text());
        }
    }
}

asio::awaitable<void> ReportClient::going_to_sleep(kv_models::Timestamp at) {
    if (asleep_) co_return;
    asleep_ = true;  // first: what the watchers report from now on waits for the wake
    if (paused_ || config_.no_server) co_return;
    // The window's last data once more at the sleep ends its event there.
    if (auto last = last_heartbeats_.find(active_window_bucket_name_); last != last_heartbeats_.end()) {
        auto event = last->second;
        event.timestamp = std::max(at, event.timestamp);
        event.duration = nanoseconds::zero();
        const double pulsetime = pulsetime_of(active_window_bucket_name_);
        auto sent = co_await send_heartbeat(active_window_bucket_name_, event, pulsetime);
        reported(sent);
        if (!sent) {
            log().warn("Could not end the window event at the sleep: {}", sent.error().full_text());
        }
    }
    // Present until the sleep, away from it.
    const auto last = last_heartbeats_.find(idle_bucket_name_);
    const bool was_idle = last != last_heartbeats_.end() && last->second.data.contains("status") &&
                          last->second.data.at("status") == "afk";
    auto sent = was_idle ? plovik::Status{} : co_await send_idle(false, at, nanoseconds::zero());
    if (sent) sent = co_await send_idle(true, at, nanoseconds::zero());
    if (!sent) log().warn("Could not report the sleep as away: {}", sent.error().full_text());
}

asio::awaitable<void> ReportClient::woke(kv_models::Timestamp slept_at, kv_models::Timestamp at) {
    if (!asleep_) co_return;
    asleep_ = false;
    // Nothing reported from now on starts inside the sleep, and the window's
    // next event starts afresh; the sleep itself is no step of the clock.
    resumed_at_ = std::max(resumed_at_, at);
    fresh_.insert(active_window_bucket_name_);
    last_clock_.reset();
    if (paused_) co_return;
    // One "afk" over the whole sleep, joined to the one sent at its start.
    if (auto sent = co_await send_idle(true, slept_at, at - slept_at); !sent) {
        log().warn("Could not report the sleep as away: {}", sent.error().full_text());
    }
}

void ReportClient::resume() {
    if (!paused_) return;
    paused_ = false;
    resumed_at_ = kv_models::now_utc();
    fresh_ = {idle_bucket_name_, active_window_bucket_name_};
    last_clock_.reset();
}

void ReportClient::reload(const config::Config& config) {
    config_.filters = config.filters;
    verdict_.reset();
    config_.idle_timeout = config.idle_timeout;
    config_.poll_time_idle = config.poll_time_idle;
    config_.poll_time_window = config.poll_time_window;
}

void ReportClient::note_display(const std::string& kind, const display_link::Link* link) {
    auto& noted = displays_[kind];
    const auto mark = link != nullptr ? link->mark() : display_link::Link::Mark::None;
    if (mark == noted.mark && (link == nullptr || link->description() == noted.description)) return;
    noted.mark = mark;
    noted.description = link != nullptr ? link->description() : std::string();
    if (mark == display_link::Link::Mark::Down) noted.down_order = ++display_downs_;
    if (on_display_change_) on_display_change_();
}

ReportClient::DisplayStatus ReportClient::display_status() const {
    using Mark = display_link::Link::Mark;
    const DisplayMark* last = nullptr;
    for (const auto& [kind, noted] : displays_) {
        if (noted.mark == Mark::Up) return {};
        if (noted.mark == Mark::Down && (last == nullptr || noted.down_order > last->down_order)) last = &noted;
    }
    if (last == nullptr) return {};
    return DisplayStatus{true, last->description};
}

}  // namespace watchers
