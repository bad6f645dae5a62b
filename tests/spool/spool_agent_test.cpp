#include <sys/stat.h>


#include <algorithm>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/agent/agent.h"
#include "tests/fakes/merging_server.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/sqlite_file.h"
#include "tests/x11/xvfb.h"

namespace {

using test_support::occurrences;

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;
using agent_test::Agent;
using fakes::MergingServer;
using test_support::wait_until;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 01000;
    return st.st_mode & 0777;
}

// The agent binary under a private X server with one focused window, its
// spool under a private XDG_STATE_HOME.
class SpoolingAgent : public ::testing::Test {
protected:
    SpoolingAgent() {
        window_ = display_.create_window({.wm_class = "term\0Term\0"s, .title = "shell"});
        display_.set_active_window(window_);
    }

    std::unique_ptr<test_support::Process> start(const MergingServer& server, std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--port", std::to_string(server.port()), "-vvvv"});
        return agent_.start(std::move(args), {{"DISPLAY", xvfb_.display()}, {"XDG_STATE_HOME", state().string()}});
    }

    fs::path state() const { return agent_.home() / "state"; }
    fs::path spool_file() const { return state() / "plovik" / "spool.sqlite"; }

    // Waits until the agent has reported this title n more times.
    bool reported(const test_support::Process& agent, const std::string& title, std::size_t n) {
        const std::string line = "Reporting app_id: Term, title: " + title + "\n";
        const std::size_t before = occurrences(agent.out(), line);
        return wait_until([&] { return occurrences(agent.out(), line) >= before + n; }, 15s);
    }

    std::vector<std::string> titles(const MergingServer& server) {
        std::vector<std::string> out;
        for (const auto& e : server.events("kv-watcher-window_")) out.push_back(e.data["title"].get<std::string>());
        return out;
    }

    x11_test::Xvfb xvfb_;
    x11_test::DisplayClient display_{xvfb_.display()};
    xcb_window_t window_ = 0;
    Agent agent_;
};

TEST_F(SpoolingAgent, KeepsWhatItSeesUntilTheServerStartsAndThenDeliversItMerged) {
    MergingServer server(false);
    auto agent = start(server);
    ASSERT_TRUE(agent->wait_for_output("ERROR plovik::delivery] The server at 127.0.0.1:" +
                                       std::to_string(server.port()) +
                                       " is not taking heartbeats (tcp connect error: Connection refused); "
                                       "keeping them in ~/state/plovik/spool.sqlite until it does\n"))
        << agent->out();
    ASSERT_TRUE(reported(*agent, "shell", 3)) << agent->out();
    display_.set_title(window_, "editor");
    ASSERT_TRUE(reported(*agent, "editor", 3)) << agent->out();
    EXPECT_EQ(occurrences(agent->out(), "is not taking heartbeats"), 1u);

    // Private, whatever the umask.
    EXPECT_EQ(mode_of(spool_file().parent_path()), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(spool_file().string() + suffix), 0600u) << suffix;

    server.start();
    ASSERT_TRUE(agent->wait_for_output("Delivered ", 20s)) << agent->out();
    EXPECT_TRUE(agent->running());
    // A few events, not one per second: shell, then editor, merged.
    const auto seen = titles(server);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "shell");
    EXPECT_EQ(seen[1], "editor");
    EXPECT_EQ(seen.size(), 2u);
    const auto windows = server.events("kv-watcher-window_");
    EXPECT_GE(windows[0].duration_ns, std::chrono::nanoseconds(2s).count());
    // The idle kind was kept and delivered as well.
    const auto idle = server.events("kv-watcher-afk_");
    ASSERT_FALSE(idle.empty());
    EXPECT_EQ(idle[0].data["status"], "not-afk");
    EXPECT_LE(idle[0].timestamp_ns, windows[0].timestamp_ns + std::chrono::nanoseconds(1s).count());

    // Live again: the events go on growing without new kept rows.
    const auto delivered = server.heartbeats();
    ASSERT_TRUE(wait_until([&] { return server.heartbeats() >= delivered + 2; })) << agent->out();
    EXPECT_EQ(titles(server).size(), 2u);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0);
}

TEST_F(SpoolingAgent, ABucketDeletedOnTheServerIsMadeAgainAndFilled) {
    MergingServer server;
    auto agent = start(server);
    ASSERT_TRUE(wait_until([&] { return !server.events("kv-watcher-window_").empty(); })) << agent->out();
    server.delete_bucket("kv-watcher-window_");
    ASSERT_TRUE(agent->wait_for_output("Created bucket kv-watcher-window_")) << agent->out();
    ASSERT_TRUE(wait_until([&] { return !server.events("kv-watcher-window_").empty(); })) << agent->out();
    display_.set_title(window_, "after");
    ASSERT_TRUE(wait_until([&] {
        const auto seen = titles(server);
        return !seen.empty() && seen.back() == "after";
    })) << agent->out();
    EXPECT_TRUE(agent->running());
}

TEST_F(SpoolingAgent, RowsOfAnAgentKilledWhileTheServerWasAwayAreDeliveredByTheNextStart) {
    MergingServer server(false);
    auto first = start(server);
    ASSERT_TRUE(reported(*first, "shell", 3)) << first->out();
    ASSERT_TRUE(first->wait_for_output("is not taking heartbeats")) << first->out();
    first->signal(SIGKILL);
    ASSERT_EQ(first->wait(), 128 + SIGKILL);

    display_.set_title(window_, "second run");
    server.start();
    auto second = start(server);
    ASSERT_TRUE(wait_until([&] {
        const auto seen = titles(server);
        return seen.size() >= 2 && seen.back() == "second run";
    })) << second->out();
    const auto seen = titles(server);
    EXPECT_EQ(seen.front(), "shell");  // the first run's, delivered before what came after
    // Said once the delivery has removed what the server took, just after.
    EXPECT_TRUE(second->wait_for_output("Delivered ")) << second->out();
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(), 0);
}

using test_support::column_of;
using test_support::exec_sql;

// The window titles the spool holds, or none while it holds no table.
std::vector<std::string> kept_titles(const fs::path& file) {
    std::vector<std::string> out;
    for (const auto& data :
         column_of(file, "SELECT data FROM heartbeat WHERE bucket LIKE 'kv-watcher-window_%' ORDER BY id"))
        out.push_back(nlohmann::json::parse(data).value("title", ""));
    return out;
}

std::vector<std::string> tables_of(const fs::path& file) {
    return column_of(file, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
}

bool holds(const std::vector<std::string>& titles, const std::string& title) {
    return std::find(titles.begin(), titles.end(), title) != titles.end();
}

// A spool that stops holding its table while the agent runs, dropped by
// another process or overwritten with another database, is moved aside and
// a new one started: what is kept after that outlives a kill.
TEST_F(SpoolingAgent, ASpoolThatLosesItsTableIsStartedAgainAndKeepsWhatComesAfter) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> lose;
        std::vector<std::string> tables_aside;  // untouched
    };
    const Case cases[] = {
        {"dropped", [](const fs::path& spool) { exec_sql(spool, "DROP TABLE heartbeat"); }, {"sqlite_sequence"}},
        {"overwritten",
         [this](const fs::path& spool) {
             // The file of another program, written over the spool as it is open.
             const fs::path other = agent_.home() / "other.sqlite";
             exec_sql(other, "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('keep me')");
             std::ofstream(spool, std::ios::binary | std::ios::in) << test_support::read_file(other);
             fs::resize_file(spool, fs::file_size(other));
             fs::resize_file(spool.string() + "-wal", 0);
             const auto shm = spool.string() + "-shm";
             std::ofstream(shm, std::ios::binary | std::ios::in) << std::string(fs::file_size(shm), '\0');
         },
         {"notes"}},
    };
    for (const auto& [name, lose, tables_aside] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(state());
        display_.set_title(window_, "before");
        MergingServer server(false);
        auto first = start(server);
        ASSERT_TRUE(wait_until([&] { return holds(kept_titles(spool_file()), "before"); }, 20s)) << first->out();
        lose(spool_file());
        display_.set_title(window_, "after");
        ASSERT_TRUE(wait_until([&] { return holds(kept_titles(spool_file()), "after"); }, 60s)) << first->out();
        first->signal(SIGKILL);
        ASSERT_EQ(first->wait(), 128 + SIGKILL);

        server.start();
        auto second = start(server);
        EXPECT_TRUE(wait_until([&] { return holds(titles(server), "after"); }, 20s)) << second->out();
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(spool_file().parent_path())) {
            const std::string file = entry.path().filename().string();
            if (file.starts_with("spool.sqlite.corrupt-") && !file.ends_with("-wal") && !file.ends_with("-shm"))
                aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u) << first->out();
        EXPECT_EQ(tables_of(aside[0]), tables_aside);
        EXPECT_EQ(occurrences(first->out(), "is not a usable database"), 1u) << first->out();
        second->signal(SIGTERM);
        EXPECT_EQ(second->wait(), 0);
    }
}

TEST(AgentWithoutIdleBackEnd, KeepsReportingWindows) {
    // No screen-saver extension: no idle back end, a working window one.
    x11_test::Xvfb xvfb({"-extension", "MIT-SCREEN-SAVER"});
    x11_test::DisplayClient display(xvfb.display());
    display.set_active_window(display.create_window({.wm_class = "term\0Term\0"s, .title = "shell"}));
    Agent agent;
    MergingServer server;
    const std::map<std::string, std::optional<std::string>> env{{"DISPLAY", xvfb.display()},
                                                                {"XDG_STATE_HOME", (agent.home() / "state").string()}};

    auto listing = agent.start({"--list-watchers"}, env);
    ASSERT_EQ(listing->wait(), 0) << listing->out();
    EXPECT_NE(listing->out().find("  * X11 window: ok\n"), std::string::npos) << listing->out();

    auto process = agent.start({"--port", std::to_string(server.port())}, env);
    ASSERT_TRUE(process->wait_for_output("ERROR watchers::watchers] No idle watcher can run in this session"))
        << process->out();
    const auto before = server.heartbeats();
    ASSERT_TRUE(wait_until([&] { return server.heartbeats() >= before + 3; })) << process->out();
    EXPECT_TRUE(process->running());
    EXPECT_TRUE(server.events("kv-watcher-afk_").empty());
    EXPECT_EQ(server.events("kv-watcher-window_").size(), 1u);
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
}

}  // namespace

namespace {

// A signal while start-up waits for the server ends the agent as it does
// later: one line, status 0.
TEST(AgentStartUp, ASignalWhileWaitingForTheServerEndsItCleanly) {
    x11_test::Xvfb xvfb;  // something to watch, or the server is never tried
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        fakes::RecordingServer server;
        server.set_mode(fakes::ReplyMode::NeverAnswer);
        Agent agent;
        // Without the spool, start-up makes the buckets itself and waits for the answer.
        auto process = agent.start({"--port", std::to_string(server.port()), "--no-spool", "-v"},
                                   {{"DISPLAY", xvfb.display()}});
        ASSERT_TRUE(server.wait_for_requests(1)) << process->out();
        process->signal(sig);
        EXPECT_EQ(process->wait(), 0) << process->out();
        EXPECT_EQ(occurrences(process->out(), sig == SIGTERM ? "Caught SIGTERM, shutting down...\n"
                                                             : "Caught SIGINT, shutting down...\n"),
                  1u)
            << process->out();
    }
}

}  // namespace
