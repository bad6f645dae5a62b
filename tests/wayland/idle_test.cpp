// The two reactive idle watchers against the test compositor.
#include <string>
#include <vector>

#include "tests/wayland/wayland_fixture.h"
#include "tests/support/log_capture.h"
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
