#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "kv-client/delivery.h"
#include "kv-client/kv_client.h"
#include "kv-models/time_text.h"
#include "watchers/src/config/config.h"
#include "watchers/src/watchers/display_link.h"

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
    // Creates the server client and, unless no_server, the idle and the
    // window bucket. Without the spool it makes them now, retrying while the
    // server refuses connections; with it the delivery task makes them once
    // the server answers, and nothing here waits for the server.
    static asio::awaitable<plovik::Result<std::shared_ptr<ReportClient>>> create(
        config::Config config, kv_client::Schedule schedule = {});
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

    // Runs the idle report now instead of at the end of the period: a
    // change the desktop announces counts at its moment. The idle task sets
    // the callback while it runs; without one this does nothing.
    void wake_idle() const {
        if (idle_wake_) idle_wake_();
    }
    void set_idle_wake(std::function<void()> wake) { idle_wake_ = std::move(wake); }
    // Called after every heartbeat sent or kept: whether the server takes
    // them is known then, so nobody needs to look between heartbeats.
    void set_on_reported(std::function<void()> listener) { on_reported_ = std::move(listener); }

    // Decides at the call, which the caller awaits at once.
    asio::awaitable<plovik::Status> handle_idle_status(idle::IdleStatus status);
    asio::awaitable<plovik::Status> send_active_window(std::string app_id, std::string title);
    asio::awaitable<plovik::Status> send_active_window_with_extra(
        std::string app_id, std::string title, std::optional<std::map<std::string, std::string>> extra);

    // The pair to report after the filters, or nothing when a rule suppresses it.
    std::optional<std::pair<std::string, std::string>> get_filtered_data(std::string app_id,
                                                                         std::string title) const;

    ~ReportClient();

    // What the running agent shows of itself; read on the loop's thread.
    struct SeenWindow {
        std::string app_id;
        std::string title;
        // After the filters; nothing when a rule keeps the window from being reported.
        std::optional<std::pair<std::string, std::string>> sent;
    };
    const std::optional<SeenWindow>& current_window() const { return current_window_; }
    // The last heartbeat sent (or kept) for each bucket, by bucket name.
    const std::map<std::string, kv_models::Event>& last_heartbeats() const { return last_heartbeats_; }
    // Since when the server has not taken heartbeats; nothing while it does.
    const std::optional<kv_models::Timestamp>& server_away_since() const { return server_away_since_; }
    // The back end of a kind ("idle", "window"), or why none runs.
    struct BackEnd {
        std::optional<std::string> name;
        std::optional<std::string> none_because;
    };
    const std::map<std::string, BackEnd>& back_ends() const { return back_ends_; }
    void set_back_end(std::string kind, BackEnd back_end) { back_ends_[std::move(kind)] = std::move(back_end); }

    // What the running watcher of each kind last said of its display
    // connection. The display server counts as gone while one says down and
    // none up; a watcher tried and released during selection says nothing.
    struct DisplayStatus {
        bool gone = false;
        std::string description;  // of the connection found broken last, while gone
    };
    void note_display(const std::string& kind, const display_link::Link* link);
    DisplayStatus display_status() const;
    // Called after each change of what note_display is told.
    void set_on_display_change(std::function<void()> listener) { on_display_change_ = std::move(listener); }

    // While paused nothing is sent or kept. pause() first ends each bucket's
    // current event at this moment; after resume() each bucket's next
    // heartbeat starts a fresh one.
    asio::awaitable<void> pause();
    void resume();
    bool paused() const { return paused_; }

    // The machine goes to sleep at `at`: each bucket's current event ends
    // there, "afk" starts there, and nothing is reported until the wake.
    // Returns once that is sent or kept.
    asio::awaitable<void> going_to_sleep(kv_models::Timestamp at);
    // It woke at `at`: one "afk" event spans the sleep, and nothing reported
    // later starts before the wake.
    asio::awaitable<void> woke(kv_models::Timestamp slept_at, kv_models::Timestamp at);

    // Takes the settings a running agent may change: filters, idle timeout
    // and polling periods. The rest stays as it was built.
    void reload(const config::Config& config);

    // Heartbeats waiting for the server right now, on disk or in memory (0 without the spool).
    std::size_t kept_rows() const;
    // Whether the delivery task is running.
    bool delivering() const;

private:
    ReportClient(std::shared_ptr<kv_client::KvClient> client, config::Config config, std::string hostname);

    asio::awaitable<plovik::Status> ping(bool is_idle, kv_models::Timestamp timestamp,
                                         std::chrono::nanoseconds duration);
    // Two pings: the state left ends at the change, the state entered starts there.
    asio::awaitable<plovik::Status> report_change(bool was_idle, kv_models::Timestamp at,
                                                  std::chrono::nanoseconds duration);
    // The idle heartbeat itself, whether paused, asleep or resumed or not.
    asio::awaitable<plovik::Status> send_idle(bool is_idle, kv_models::Timestamp timestamp,
                                              std::chrono::nanoseconds duration);
    // Through the delivery when the spool is on, else live with the retries.
    // The caller keeps the bucket name and the event until it is done, and
    // then hands its outcome to reported().
    asio::awaitable<plovik::Status> send_heartbeat(const std::string& bucket, const kv_models::Event& event,
                                                   double pulsetime);
    void reported(const plovik::Status& outcome);

    std::shared_ptr<kv_client::KvClient> client_;
    config::Config config_;
    std::string idle_bucket_name_;
    std::string active_window_bucket_name_;
    std::shared_ptr<kv_client::Delivery> delivery_;  // null without the spool
    std::pair<std::string, std::string> last_cut_;     // the last window whose texts were cut
    double pulsetime_of(const std::string& bucket);
    // Follows whether the server takes heartbeats, for the status.
    void note_server(const plovik::Status& outcome);

    // How the filters decided on current_window_: the same window again
    // costs a compare. Reset when the filters change.
    struct Verdict {
        bool matched = false;  // hidden by a rule without replacements
        bool app_id_replaced = false;
        bool title_replaced = false;
        // The trace lines of the decision, written at each report of the window.
        void trace(const std::optional<std::pair<std::string, std::string>>& sent) const;
    };
    std::optional<std::pair<std::string, std::string>> apply_filters(std::string app_id, std::string title,
                                                                     Verdict& verdict) const;
    // A bucket's events are built in the nodes and buffers of earlier ones:
    // its spare event, and its entry in last_heartbeats_ once it has one
    // (entries stay for the client's life).
    struct EventSlots {
        kv_models::Event spare;
        kv_models::Event* last = nullptr;
    };
    kv_models::Event take_spare_event(EventSlots& slots);
    void keep_event(const std::string& bucket, EventSlots& slots, kv_models::Event& event, bool sent);

    std::optional<SeenWindow> current_window_;
    std::optional<Verdict> verdict_;
    EventSlots idle_slots_;
    EventSlots window_slots_;
    std::map<std::string, kv_models::Event> last_heartbeats_;
    std::optional<kv_models::Timestamp> server_away_since_;
    std::map<std::string, BackEnd> back_ends_;
    struct DisplayMark {
        display_link::Link::Mark mark = display_link::Link::Mark::None;
        std::string description;
        std::uint64_t down_order = 0;  // when it was marked down, in the order of all marks
    };
    std::map<std::string, DisplayMark> displays_;
    std::uint64_t display_downs_ = 0;
    std::function<void()> on_display_change_;
    bool paused_ = false;
    bool asleep_ = false;
    kv_models::Timestamp resumed_at_{};
    std::set<std::string> fresh_;  // buckets whose next heartbeat must not merge into the last
    // The clocks at the last heartbeat: a wall clock that moved otherwise
    // than the steady one was set (or the machine slept unannounced).
    struct ClockReading {
        kv_models::Timestamp wall;
        std::chrono::steady_clock::time_point steady;
    };
    std::optional<ClockReading> last_clock_;
    void check_clock();
    std::shared_ptr<presence::Presence> presence_;
    std::function<void()> idle_wake_;
    std::function<void()> on_reported_;
};

}  // namespace watchers
