#include "kv-client/delivery.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/dirs.h"
#include "common/log.h"

namespace kv_client {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("plovik::delivery");
    return logger;
}

// "~/.local/state/plovik/spool.sqlite" for the user's own home.
std::string shown_path(const std::filesystem::path& path) {
    const auto home = plovik::home_dir();
    if (home) {
        const std::string prefix = home->string() + "/";
        if (path.string().starts_with(prefix)) return "~/" + path.string().substr(prefix.size());
    }
    return path.string();
}

std::optional<int> leading_status(std::string_view text) {
    int code = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
    if (ec != std::errc() || end - text.data() != 3) return std::nullopt;
    return code;
}

// 4xx that say the heartbeat itself is wrong; every other answer may pass.
bool refuses_for_good(int code) {
    if (code < 400 || code > 499) return false;
    switch (code) {
        case 401: case 403: case 404: case 407: case 408: case 425: case 429: return false;
        default: return true;
    }
}

std::string_view without_url(std::string_view message) {
    const auto for_url = message.rfind(" for url (");
    return for_url == std::string_view::npos ? message : message.substr(0, for_url);
}

// What a held heartbeat weighs against the bound: its texts and a little more.
std::uint64_t held_size(const std::string& bucket, const kv_models::Event& event) {
    std::uint64_t size = bucket.size() + 64;
    for (const auto& [key, value] : event.data)
        size += key.size() + (value.is_string() ? value.get_ref<const std::string&>().size() : 16);
    return size;
}

}  // namespace

SendFailure classify(const plovik::Error& error) {
    constexpr std::string_view transport = "error sending request for url (";
    constexpr std::string_view answered = "server answered ";
    constexpr std::string_view proxy = "the proxy ";
    const std::string& message = error.message();
    SendFailure failure;

    if (message.starts_with(transport)) {
        failure.kind = SendFailure::Kind::Transient;
        failure.cause = error.cause() != nullptr ? error.cause()->full_text() : "error sending request";
        return failure;
    }
    if (message.starts_with(proxy)) {
        failure.kind = SendFailure::Kind::Transient;
        failure.status = 407;
        failure.cause = std::string(without_url(message));
        return failure;
    }
    if (!message.starts_with(answered)) {
        failure.cause = error.full_text();
        return failure;
    }
    failure.cause = std::string(without_url(message));
    failure.status = leading_status(std::string_view(message).substr(answered.size()));
    if (!failure.status) return failure;
    failure.kind = refuses_for_good(*failure.status) ? SendFailure::Kind::Permanent : SendFailure::Kind::Transient;
    // The answer's details ride as the causes: "retry after N s", "redirected to URL".
    for (const plovik::Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
        const std::string_view text = cause->message();
        if (text.starts_with("retry after ")) {
            long long value = 0;
            const auto digits = text.substr(12);
            if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec == std::errc())
                failure.retry_after = seconds(value);
        } else if (text.starts_with("redirected to ")) {
            failure.redirect = std::string(text.substr(14));
        }
    }
    return failure;
}

nanoseconds Backoff::failed(std::optional<seconds> retry_after) {
    nanoseconds wait = next_;
    next_ = std::min<nanoseconds>(next_ * 2, schedule_.longest);
    if (retry_after) wait = std::max<nanoseconds>(wait, std::min(*retry_after, schedule_.longest_retry_after));
    return wait;
}

Delivery::Delivery(asio::any_io_executor executor, std::shared_ptr<KvClient> client, Options options)
    : executor_(std::move(executor)),
      client_(std::move(client)),
      options_(std::move(options)),
      backoff_(options_.schedule) {}

// What memory still holds when the program ends is kept for the next run.
Delivery::~Delivery() {
    if (memory_.empty()) return;
    failing_ = true;
    store_held();
}

std::shared_ptr<Delivery> Delivery::start(asio::any_io_executor executor, std::shared_ptr<KvClient> client,
                                          Options options, std::vector<Bucket> buckets) {
    std::shared_ptr<Delivery> delivery(new Delivery(std::move(executor), std::move(client), std::move(options)));
    for (auto& bucket : buckets) {
        delivery->to_create_.insert(bucket.name);
        delivery->bucket_types_[bucket.name] = std::move(bucket.type);
    }
    // What an earlier run could not deliver goes first.
    std::error_code ignored;
    const auto& path = delivery->options_.path;
    if (path && std::filesystem::exists(*path, ignored)) {
        delivery->spool_unread_ = true;
        if (delivery->open_spool() && delivery->spool_->rows() == 0) delivery->spool_.reset();
    }
    delivery->wake();
    return delivery;
}

std::size_t Delivery::waiting() const { return (spool_ ? spool_->rows() : 0) + memory_.size(); }

bool Delivery::waits_behind(const std::string& bucket) const {
    if (spool_unread_ || to_create_.contains(bucket)) return true;
    if (const auto it = held_per_bucket_.find(bucket); it != held_per_bucket_.end() && it->second > 0) return true;
    return spool_ && spool_->rows(bucket) > 0;
}

asio::awaitable<plovik::Status> Delivery::send(const std::string& bucket, const kv_models::Event& event,
                                               double pulsetime) {
    if (waits_behind(bucket)) {
        hold(bucket, event, pulsetime);
        co_return plovik::Status{};
    }
    auto sent = co_await client_->heartbeat(bucket, event, pulsetime);
    if (sent) {
        failing_ = false;
        co_return sent;
    }
    // An iteration cut off by its time limit (a server that takes the request
    // and never answers): kept all the same. The server may have it already;
    // sent again, it merges into itself.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        SendFailure failure;
        failure.kind = SendFailure::Kind::Transient;
        failure.cause = "no answer within the iteration's time limit";
        server_failed(failure);
        hold(bucket, event, pulsetime);
        co_return sent;
    }
    const auto failure = classify(sent.error());
    if (!failure.transient()) co_return sent;
    if (failure.status == 404) to_create_.insert(bucket);
    server_failed(failure);
    hold(bucket, event, pulsetime);
    co_return plovik::Status{};
}

void Delivery::server_failed(const SendFailure& failure) {
    if (!failing_ && !announced_) {
        log().error("The server at {} is not taking heartbeats ({}); keeping them in {} until it does",
                    options_.server, failure.cause,
                    options_.path ? shown_path(*options_.path) : std::string("memory"));
        announced_ = true;
    }
    if (failure.redirect && !redirect_said_) {
        log().error("The server at {} redirects to {}; redirects are not followed, the server is the one set",
                    options_.server, *failure.redirect);
        redirect_said_ = true;
    }
    failing_ = true;
    store_held();
}

// Behind what the bucket has waiting: on disk when the server is not taking
// heartbeats or the bucket has rows there already, else in memory until the
// delivery task sends it (the few of start-up, before the buckets are made).
void Delivery::hold(std::string bucket, kv_models::Event event, double pulsetime) {
    const auto held = held_per_bucket_.find(bucket);
    const bool none_in_memory = held == held_per_bucket_.end() || held->second == 0;
    const bool on_disk = failing_ || (spool_ && spool_->rows(bucket) > 0);
    if (none_in_memory && on_disk && !spool_unread_ && store(bucket, event, pulsetime)) {
        wake();
        return;
    }
    const std::uint64_t size = held_size(bucket, event);
    hold_in_memory(Held{std::move(bucket), std::move(event), pulsetime, size});
    wake();
}

void Delivery::hold_in_memory(Held held, bool at_front) {
    if (at_front) {
        memory_bytes_ += held.size;
        memory_.push_front(std::move(held));
        return;  // counted while in flight
    }
    // Merged as the server would, so that a long wait holds few entries.
    for (auto it = memory_.rbegin(); it != memory_.rend(); ++it) {
        if (it->bucket != held.bucket) continue;
        if (it->event.data == held.event.data) {
            if (auto merged = merged_duration(it->event.timestamp, it->event.duration, held.event, held.pulsetime)) {
                it->event.duration = *merged;
                return;
            }
        }
        break;
    }
    ++held_per_bucket_[held.bucket];
    memory_bytes_ += held.size;
    memory_.push_back(std::move(held));
    while (memory_bytes_ > options_.max_bytes && memory_.size() > 1) {
        if (!memory_announced_) {
            log().warn("Holding {} MiB of heartbeats in memory that neither the server nor the spool takes; "
                       "the oldest are dropped",
                       options_.max_bytes >> 20);
            memory_announced_ = true;
        }
        Held dropped = take_front();
        --held_per_bucket_[dropped.bucket];
    }
}

Delivery::Held Delivery::take_front() {
    Held front = std::move(memory_.front());
    memory_.pop_front();
    memory_bytes_ -= std::min(memory_bytes_, front.size);
    return front;
}

bool Delivery::open_spool(std::optional<std::string> unusable) {
    if (spool_) return true;
    if (!options_.path) {
        if (!spool_trouble_said_) log().error("Cannot keep heartbeats: the home directory is unknown");
        spool_trouble_said_ = true;
        return false;
    }
    auto opened = Spool::open(*options_.path, options_.server, options_.max_bytes, std::move(unusable));
    if (!opened) {
        if (!spool_trouble_said_) {
            log().error("Cannot keep heartbeats in {}: {}; holding them in memory until it can",
                        options_.path->string(), opened.error().full_text());
        }
        spool_trouble_said_ = true;
        return false;
    }
    spool_ = std::move(*opened);
    spool_unread_ = false;
    return true;
}

void Delivery::spool_failed(const plovik::Error& error) {
    if (!spool_trouble_said_) log().error("{}; holding heartbeats in memory until it can", error.full_text());
    spool_trouble_said_ = true;
    if (spool_ && spool_->broken()) {
        // Closed, then moved aside and a new one started: opened again as it
        // is, a file whose table went would only get a new table. (Unless
        // another agent sharing it has done so already.)
        std::optional<std::string> why;
        if (spool_->at_path()) why = spool_->broken_because();
        spool_.reset();
        delivered_.clear();
        open_spool(std::move(why));
    }
}

bool Delivery::store(const std::string& bucket, const kv_models::Event& event, double pulsetime) {
    if (!open_spool()) return false;
    auto kept = spool_->keep(bucket, bucket_types_[bucket], event, pulsetime);
    if (!kept) {
        spool_failed(kept.error());
        return false;
    }
    spool_trouble_said_ = false;
    if (kept->bound_reached && !bound_announced_) {
        log().warn("The spool {} holds its bound of {} MiB; the oldest kept heartbeats make room for new ones",
                   shown_path(spool_->path()), options_.max_bytes >> 20);
        bound_announced_ = true;
    }
    return true;
}

// What waits in memory goes to disk, in order, as far as the spool takes it.
void Delivery::store_held() {
    while (!memory_.empty() && !spool_unread_) {
        Held& front = memory_.front();
        if (!store(front.bucket, front.event, front.pulsetime)) return;
        Held stored = take_front();
        --held_per_bucket_[stored.bucket];
    }
}

// Rows the server has taken leave the spool before anything else is sent,
// so that none of them is ever sent twice.
bool Delivery::remove_delivered() {
    while (!delivered_.empty()) {
        if (!spool_) {
            delivered_.clear();
            return true;
        }
        auto removed = spool_->remove(delivered_.back());
        if (!removed) {
            if (!removal_trouble_said_) {
                log().error("{}; the server has it, so it is not sent again and is removed once the spool can be "
                            "written",
                            removed.error().full_text());
            }
            removal_trouble_said_ = true;
            if (spool_->broken()) spool_failed(removed.error());
            return false;
        }
        delivered_.pop_back();
    }
    removal_trouble_said_ = false;
    return true;
}

void Delivery::wake() {
    if (delivering_) return;
    delivering_ = true;
    asio::co_spawn(executor_, run(shared_from_this()), asio::detached);
}

asio::awaitable<plovik::Status> Delivery::within_limit(asio::awaitable<plovik::Status> request) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(executor_, options_.schedule.request_limit);
    auto outcome = co_await (std::move(request) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return plovik::fail(plovik::Error("error sending request for url (" + client_->base_url() + ")",
                                         plovik::Error("operation timed out")));
}

// Makes the buckets the server lacks, then sends the oldest waiting heartbeat
// until none is left: the spool's rows first, then what memory holds. Waits
// 1 s, doubling to 60 s, while the server does not take them. Runs beside
// the watcher tasks, which never wait for it.
asio::awaitable<void> Delivery::run(std::shared_ptr<Delivery> self) {
    asio::steady_timer timer(executor_);
    std::size_t delivered = 0;
    bool recreated = false;  // a 404 right after the bucket was made again waits like any failure
    try {
        while (true) {
            std::optional<SendFailure> failure;
            if (!remove_delivered()) {
                failure = SendFailure{};
            } else if (spool_unread_ && !open_spool()) {
                failure = SendFailure{};
            } else if (!to_create_.empty()) {
                const std::string bucket = *to_create_.begin();
                auto created = co_await within_limit(client_->create_bucket_simple(bucket, bucket_types_[bucket]));
                if (created) {
                    to_create_.erase(bucket);
                    if (lost_.erase(bucket) > 0) {
                        log().info("Created bucket {} again on the server at {}", bucket, options_.server);
                    } else {
                        log().debug("Created bucket {} on the server at {}", bucket, options_.server);
                    }
                    recreated = true;
                    backoff_.succeeded();
                    continue;
                }
                failure = classify(created.error());
                if (!failure->transient()) {
                    log().error("The server at {} refuses to create bucket {}: {}", options_.server, bucket,
                                failure->cause);
                    failure->kind = SendFailure::Kind::Transient;  // its heartbeats wait for the server's fix
                }
            } else if (spool_ && spool_->rows() > 0) {
                auto row = spool_->oldest();
                if (!row) {
                    spool_failed(row.error());
                    failure = SendFailure{};
                } else if (!*row) {
                    spool_.reset();  // its counts were off; read again when next opened
                    continue;
                } else {
                    const auto heartbeat = std::move(**row);
                    bucket_types_.try_emplace(heartbeat.bucket, heartbeat.bucket_type);
                    spool_->set_in_flight(heartbeat.id);
                    auto result = co_await within_limit(
                        client_->heartbeat(heartbeat.bucket, heartbeat.event, heartbeat.pulsetime));
                    if (spool_) spool_->set_in_flight(std::nullopt);
                    if (result) {
                        delivered_.push_back(heartbeat.id);
                        ++delivered;
                        recreated = false;
                        failing_ = false;
                        backoff_.succeeded();
                        continue;
                    }
                    failure = classify(result.error());
                    if (failure->status == 404 && !recreated) {
                        to_create_.insert(heartbeat.bucket);
                        lost_.insert(heartbeat.bucket);
                        continue;
                    }
                    if (!failure->transient()) {
                        log().error("The server refuses a kept heartbeat of bucket {} for good ({}); dropping it",
                                    heartbeat.bucket, failure->cause);
                        delivered_.push_back(heartbeat.id);
                        continue;
                    }
                    if (failure->status == 404) {
                        to_create_.insert(heartbeat.bucket);
                        lost_.insert(heartbeat.bucket);
                    }
                }
            } else if (!memory_.empty()) {
                Held held = take_front();
                auto result = co_await within_limit(client_->heartbeat(held.bucket, held.event, held.pulsetime));
                if (result) {
                    --held_per_bucket_[held.bucket];
                    recreated = false;
                    failing_ = false;
                    backoff_.succeeded();
                    continue;
                }
                failure = classify(result.error());
                if (!failure->transient()) {
                    log().error("The server refuses a heartbeat of bucket {} for good ({}); dropping it", held.bucket,
                                failure->cause);
                    --held_per_bucket_[held.bucket];
                    continue;
                }
                hold_in_memory(std::move(held), true);
                if (failure->status == 404 && !recreated) {
                    to_create_.insert(memory_.front().bucket);
                    lost_.insert(memory_.front().bucket);
                    continue;
                }
                if (failure->status == 404) to_create_.insert(memory_.front().bucket);
            } else {
                break;
            }
            recreated = false;
            if (!failure->cause.empty()) server_failed(*failure);
            const nanoseconds wait = backoff_.failed(failure->retry_after);
            log().debug("Next delivery attempt in {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
            timer.expires_after(wait);
            co_await timer.async_wait(asio::use_awaitable);
        }
    } catch (const std::exception& e) {
        log().error("Delivering the kept heartbeats failed: {}", e.what());
    }
    delivering_ = false;
    if (delivered > 0) {
        // At the level of the line that said the server was not taking them.
        plovik::log::cleared(log(), {fmt::format("The server at {} is not taking heartbeats", options_.server)},
                             fmt::format("Delivered {} kept heartbeats to the server at {}", delivered, options_.server),
                             spdlog::level::info);
    }
    if (spool_ && spool_->rows() == 0 && delivered_.empty()) {
        // Nothing kept: the database is closed until something must be kept again.
        spool_.reset();
    }
    failing_ = false;
    announced_ = false;
    bound_announced_ = false;
    memory_announced_ = false;
    redirect_said_ = false;
    (void)self;
}

}  // namespace kv_client
