#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "watchers/src/config/config.h"
#include "watchers/src/watchers/display_link.h"

namespace watchers {

namespace asio = boost::asio;

class ReportClient;

// Every back end: a static create() coroutine that fails when the back end
// cannot run in this session, and one iteration that observes once and reports.
class Watcher {
public:
    virtual ~Watcher() = default;
    virtual asio::awaitable<plovik::Status> run_iteration(std::shared_ptr<ReportClient> client) = 0;
    // True once its display connection is lost for good and only a watcher
    // built again can follow the display server (one that restarted, say).
    virtual bool connection_lost() const { return false; }
    // What its display connection says of the display server, if it has one.
    virtual const display_link::Link* link() const { return nullptr; }
};

enum class WatcherType { Idle, ActiveWindow };

std::string_view display(WatcherType type);
std::chrono::nanoseconds sleep_time(WatcherType type, const config::Config& config);

using WatcherFactory = asio::awaitable<plovik::Result<std::unique_ptr<Watcher>>> (*)(std::shared_ptr<ReportClient>);

struct Candidate {
    std::string_view name;
    WatcherFactory create;
};

// Adapts a watcher class's create() to the candidate list.
template <class W>
asio::awaitable<plovik::Result<std::unique_ptr<Watcher>>> create_as_watcher(std::shared_ptr<ReportClient> client) {
    auto result = co_await W::create(std::move(client));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return std::unique_ptr<Watcher>(std::move(*result));
}

// The candidates of a kind in the order they are tried.
std::span<const Candidate> candidates(WatcherType type);

// Constructs one candidate and logs it when it runs; the error says why it
// cannot run here.
asio::awaitable<plovik::Result<std::unique_ptr<Watcher>>> create_watcher(std::shared_ptr<ReportClient> client,
                                                                         const Candidate& candidate);
asio::awaitable<std::unique_ptr<Watcher>> filter_first_supported(std::shared_ptr<ReportClient> client,
                                                                 WatcherType type,
                                                                 std::span<const Candidate> list);
// Drives the first candidate that starts, forever; false when none could start.
asio::awaitable<bool> run_first_supported(std::shared_ptr<ReportClient> client, WatcherType type);
asio::awaitable<bool> run_first_supported(std::shared_ptr<ReportClient> client, WatcherType type,
                                          std::span<const Candidate> list);

// The debug form of a constructor's error when a running agent holds the
// back end: it works, and must be left alone.
inline constexpr std::string_view kInUseByAgent = "InUseByAgent";

struct CandidateReport {
    std::string_view name;
    std::optional<std::string> reason;  // why it cannot run; nullopt when it can
    bool in_use = false;                // held by a running agent, which is left alone
};

// Tries every candidate of a kind, releasing each again, for the user's
// question "why is nothing reported here?".
asio::awaitable<std::vector<CandidateReport>> probe_candidates(std::shared_ptr<ReportClient> client,
                                                               WatcherType type);

// Before the server is contacted: true as soon as a back end of either kind
// can run (or a running agent holds one); else false, each kind's line of why
// every back end cannot run logged at error level.
asio::awaitable<bool> any_can_run(std::shared_ptr<ReportClient> client);

// "1s", "5s", "1m 30s", "250ms": a short human-readable duration.
std::string short_duration(std::chrono::nanoseconds duration);

}  // namespace watchers
