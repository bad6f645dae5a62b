// The two reactive idle watchers against the test compositor.
#include <functional>
#include <string>
#include <vector>

#include "tests/wayland/wayland_fixture.h"
#include "tests/fakes/merging_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/moved_clock.h"
#include "watchers/src/watchers/wl_ext_idle_notify.h"
#include "watchers/src/watchers/wl_kwin_idle.h"

namespace wayland_test {
namespace {

using test_support::LogCapture;

struct IdleBackend {
    std::string name;
    FakeCompositor::Global global;
    watchers::WatcherFactory create;
    std::string timeout_request;  // followed by the milliseconds
    std::string release_request;
    std::string log_target;
    std::string release_log;
};
void PrintTo(const IdleBackend& b, std::ostream* os) { *os << b.name; }

const IdleBackend kExtIdle{"ExtIdleNotify",
                           {"ext_idle_notifier_v1", 2},
                           &watchers::create_as_watcher<watchers::wl_ext_idle_notify::IdleWatcher>,
                           "get_idle_notification ",
                           "ext_idle_notification_v1.destroy",
                           "watchers::watchers::wl_ext_idle_notify",
                           "Releasing idle notification"};
const IdleBackend kKdeIdle{"KdeIdle",
                           {"org_kde_kwin_idle", 1},
                           &watchers::create_as_watcher<watchers::wl_kwin_idle::IdleWatcher>,
                           "get_idle_timeout ",
                           "org_kde_kwin_idle_timeout.release",
                           "watchers::watchers::wl_kwin_idle",
                           "Releasing idle timeout"};

class IdleWatcherTest : public CompositorTest, public ::testing::WithParamInterface<IdleBackend> {
protected:
    std::vector<std::string> statuses_since(std::size_t& seen) {
        const auto sent = heartbeats("kv-watcher-afk_");
        std::vector<std::string> out;
        for (std::size_t i = seen; i < sent.size(); ++i) out.push_back(sent[i]["data"]["status"]);
        seen = sent.size();
        return out;
    }
};

TEST_P(IdleWatcherTest, AsksForTheIdleTimeoutInMilliseconds) {
    const IdleBackend& b = GetParam();
    start_compositor({b.global});
    struct Row {
        std::chrono::nanoseconds idle_timeout;
        std::string request;  // or, when empty, the error
        std::string error;
    };
    const std::vector<Row> rows = {
        {180s, b.timeout_request + "180000", ""},
        {1500ms, b.timeout_request + "1500", ""},
        {4294967s, b.timeout_request + "4294967000", ""},
        {4294968s, "", "Idle timeout of 4294968000 ms does not fit in 32 bits"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.idle_timeout.count());
        watchers::config::Config config;
        config.no_server = true;
        config.idle_timeout = row.idle_timeout;
        auto watcher = run(b.create(ReportClient::offline(std::move(config))));
        const auto asked = requests_starting(b.timeout_request);
        if (row.error.empty()) {
            ASSERT_TRUE(watcher) << watcher.error().full_text();
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked.back(), row.request);
        } else {
            ASSERT_FALSE(watcher);
            EXPECT_EQ(watcher.error().message(), row.error);
        }
    }
    EXPECT_EQ(requests_starting(b.timeout_request).size(), 3U);  // none for the timeout that does not fit
}

TEST_P(IdleWatcherTest, EventsBetweenIterationsDecideTheStatus) {
    const IdleBackend& b = GetParam();
    FakeCompositor& compositor = start_compositor({b.global});
    auto report = report_client();
    auto watcher = run(b.create(report));
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    auto iterate = [&] {
        auto result = run((*watcher)->run_iteration(report));
        ASSERT_TRUE(result) << result.error().full_text();
    };
    std::size_t seen = 0;
    using Statuses = std::vector<std::string>;

    iterate();  // no event yet: active
    EXPECT_EQ(statuses_since(seen), Statuses{"not-afk"});
    compositor.send_idled();
    iterate();  // became idle: the active span is closed first
    EXPECT_EQ(statuses_since(seen), (Statuses{"not-afk", "afk"}));
    iterate();
    EXPECT_EQ(statuses_since(seen), Statuses{"afk"});
    compositor.send_resumed();
    iterate();  // active again: the idle span is closed first
    EXPECT_EQ(statuses_since(seen), (Statuses{"afk", "not-afk"}));
    // Both within one period: applied in order, the short idle span unseen.
    compositor.send_idled();
    compositor.send_resumed();
    iterate();
    EXPECT_EQ(statuses_since(seen), (Statuses{"afk", "not-afk"}));
    iterate();
    EXPECT_EQ(statuses_since(seen), Statuses{"not-afk"});
}

// An event is read when it arrives, wakes the idle report, and counts from
// then: the clock moved on (by less than a step) before the iteration ran
// does not move it. "afk" starts one timeout before the idle event.
TEST_P(IdleWatcherTest, EventsCountWhenTheyArrive) {
    const IdleBackend& b = GetParam();
    FakeCompositor& compositor = start_compositor({b.global});
    test_support::MovedClock clock;
    auto report = report_client(2s);
    int woken = 0;
    report->set_idle_wake([&woken] { ++woken; });
    auto watcher = run(b.create(report));
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    auto iterate = [&] {
        auto result = run((*watcher)->run_iteration(report));
        ASSERT_TRUE(result) << result.error().full_text();
    };
    const auto at = [](const nlohmann::json& heartbeat) {
        return *fakes::parse_utc(heartbeat["timestamp"].get<std::string>());
    };
    const auto ns = [](kv_models::Timestamp t) { return t.time_since_epoch().count(); };
    iterate();
    // An iteration's own round trip is no event: it wakes nothing.
    iterate();
    EXPECT_FALSE(test_support::drive_loop(io_, [&woken] { return woken > 0; }, 300ms));
    std::size_t seen = heartbeats("kv-watcher-afk_").size();

    struct Event {
        std::function<void()> send;
        std::chrono::nanoseconds back;  // from the arrival to where the status starts
        std::vector<std::string> statuses;
    };
    const Event events[] = {
        {[&] { compositor.send_idled(); }, 2s, {"not-afk", "afk"}},
        {[&] { compositor.send_resumed(); }, 0s, {"afk", "not-afk"}},
    };
    for (const auto& event : events) {
        const auto before = kv_models::now_utc();
        event.send();
        const auto after = kv_models::now_utc();
        const int wakes = woken;
        ASSERT_TRUE(test_support::drive_loop(io_, [&] { return woken > wakes; }, 10s));
        clock.move(1500ms);  // the iteration comes later
        iterate();
        const auto sent = heartbeats("kv-watcher-afk_");
        ASSERT_EQ(sent.size(), seen + 2);
        EXPECT_EQ(sent[seen]["data"]["status"], event.statuses[0]);
        EXPECT_EQ(sent[seen + 1]["data"]["status"], event.statuses[1]);
        const auto start = at(sent[seen + 1]);
        EXPECT_GE(start, ns(before - event.back));
        EXPECT_LE(start, ns(after - event.back + 500ms));
        seen = sent.size();
    }
}

TEST_P(IdleWatcherTest, DroppingTheWatcherReleasesTheNotification) {
    const IdleBackend& b = GetParam();
    FakeCompositor& compositor = start_compositor({b.global});
    LogCapture log(b.log_target);
    auto watcher = run(b.create(report_client()));
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    EXPECT_EQ(log.count(b.release_log), 0U);
    watcher = plovik::fail("dropped");
    EXPECT_EQ(log.count(b.release_log), 1U);
    EXPECT_TRUE(compositor.wait_for_request(b.release_request));
}

INSTANTIATE_TEST_SUITE_P(Backends, IdleWatcherTest, ::testing::Values(kExtIdle, kKdeIdle),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace wayland_test
