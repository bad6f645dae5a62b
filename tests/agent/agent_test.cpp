#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/agent/agent.h"
#include "tests/config/expected_template.h"
#include "tests/fakes/recording_server.h"
#include "tests/x11/xvfb.h"
#include "watchers/src/watchers.h"

namespace {

using namespace std::chrono_literals;
using agent_test::Agent;
using fakes::RecordingServer;

// Without the spool, so that start-up makes the buckets before the watchers
// run.
std::vector<std::string> server_args(const RecordingServer& server) {
    return {"--port", std::to_string(server.port()), "--no-spool"};
}

// Something to watch: without it the agent ends before it contacts the server.
std::map<std::string, std::optional<std::string>> on(const x11_test::Xvfb& xvfb,
                                                     std::map<std::string, std::optional<std::string>> env = {}) {
    env["DISPLAY"] = xvfb.display();
    return env;
}

// A running agent ended as the service manager ends it.
void stop(test_support::Process& process) {
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(), 0) << process.out();
}

std::vector<std::string> with(std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
}

TEST(Agent, FirstStartWritesTheTemplateAndCreatesTheBuckets) {
    x11_test::Xvfb xvfb;
    Agent agent;
    RecordingServer server;
    auto process = agent.start(with(server_args(server), {"-vv"}), on(xvfb));
    ASSERT_TRUE(server.wait_for_requests(2)) << process->out();
    stop(*process);
    EXPECT_EQ(process->err().find("Error: "), std::string::npos) << process->err();

    EXPECT_EQ(test_support::read_file(agent.config_file()), test_support::kTemplate);
    struct stat st {};
    ASSERT_EQ(::stat(agent.config_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto out = process->out();
    for (const auto* line : {"INFO plovik] Sending to server 127.0.0.1:", "] Idle timeout: 180 seconds\n",
                             "] Idle polling period: 5 seconds\n", "] Window polling period: 1 seconds\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }

    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].target.starts_with("/api/0/buckets/kv-watcher-afk_"));
    EXPECT_TRUE(requests[1].target.starts_with("/api/0/buckets/kv-watcher-window_"));
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("content-type"), "application/json") << r.target;
        EXPECT_EQ(r.header("accept"), "*/*");
        EXPECT_FALSE(r.header("authorization").has_value());
    }

    // The second start reads the file and changes nothing in it.
    auto again = agent.start(server_args(server));
    ASSERT_EQ(again->wait(), 1);  // nothing to watch
    EXPECT_EQ(test_support::read_file(agent.config_file()), test_support::kTemplate);
}

// With nothing to watch, what to mend comes first and alone: why each back
// end cannot run. The server is not contacted, with the spool or without.
TEST(Agent, NothingToWatchIsTheFirstErrorAndTheServerIsNotContacted) {
    RecordingServer server;
    for (const auto& args : {server_args(server), std::vector<std::string>{"--port", std::to_string(server.port())}}) {
        SCOPED_TRACE(args.back());
        Agent agent;
        auto process = agent.start(args);
        ASSERT_EQ(process->wait(), 1);
        const std::string out = process->out();
        const std::string idle = "ERROR watchers::watchers] No idle watcher can run in this session: ";
        const std::string window = "ERROR watchers::watchers] No active window watcher can run in this session: ";
        const auto idle_at = out.find(idle);
        const auto window_at = out.find(window);
        ASSERT_NE(idle_at, std::string::npos) << out;
        ASSERT_NE(window_at, std::string::npos) << out;
        EXPECT_EQ(test_support::occurrences(out, "\n"), 2u) << "these two lines and nothing else\n" << out;
        for (const auto type : {watchers::WatcherType::Idle, watchers::WatcherType::ActiveWindow}) {
            const std::string rest = out.substr(type == watchers::WatcherType::Idle ? idle_at : window_at);
            const std::string line = rest.substr(0, rest.find('\n'));
            for (const auto& candidate : watchers::candidates(type)) {
                EXPECT_NE(line.find(fmt::format("\"{}\": ", candidate.name)), std::string::npos)
                    << candidate.name << " in " << line;
            }
        }
        EXPECT_EQ(process->err(), "");
        EXPECT_EQ(server.connections_accepted(), 0);
    }
}

TEST(Agent, ApiKeyFromTheCommandLineTheEnvironmentOrTheFile) {
    RecordingServer server;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string file;
        std::optional<std::string> header;
    };
    const std::vector<Case> cases = {
        {{"--api-key", "from-cli"}, {{"KV_API_KEY", "from-env"}}, "", "Bearer from-cli"},
        {{}, {{"KV_API_KEY", " padded"}}, "[server]\napi-key = \"from-file\"\n", "Bearer  padded"},
        {{}, {}, "[server]\napi_key = \"  from-file\\t\"\n", "Bearer from-file"},
        {{}, {}, "[server]\napi-key = \"   \"\n", std::nullopt},
    };
    x11_test::Xvfb xvfb;
    for (const auto& c : cases) {
        Agent agent;
        std::filesystem::create_directories(agent.config_file().parent_path());
        if (!c.file.empty()) test_support::write_file(agent.config_file(), c.file);
        const auto before = server.requests().size();
        auto args = server_args(server);
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto process = agent.start(args, on(xvfb, c.env));
        ASSERT_TRUE(server.wait_for_requests(before + 2)) << process->out();
        stop(*process);
        ASSERT_EQ(process->err().find("Error: "), std::string::npos) << process->err();
        const auto requests = server.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].header("authorization"), c.header) << c.file << requests[i].target;
        }
    }
}

// The key in the local hub's own file is a secret of this machine: it goes to
// a server on this machine only. 0.1.2.3 is remote by the locality rule, yet
// the client connects to 127.0.0.1 for it (a first octet of 0), so the test
// sees on the wire what a remote server would be sent.
TEST(Agent, LocalHubKeyGoesToALocalServerOnly) {
    RecordingServer server;
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"127.0.0.1", "Bearer hub-key"},
        {"0.0.0.0", "Bearer hub-key"},
        {"0.1.2.3", std::nullopt},
    };
    x11_test::Xvfb xvfb;
    for (const auto& [host, header] : cases) {
        SCOPED_TRACE(host);
        Agent agent;
        const auto hub_dir = agent.home() / ".config" / "korvel" / "kv-hub";
        std::filesystem::create_directories(hub_dir);
        test_support::write_file(hub_dir / "config.toml", "[auth]\napi_key = \" hub-key \"\n");
        const auto before = server.requests().size();
        auto process = agent.start(with(server_args(server), {"--host", host, "-vvv"}), on(xvfb));
        // Both buckets reached this server.
        ASSERT_TRUE(server.wait_for_requests(before + 2)) << process->out();
        stop(*process);
        const auto requests = server.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].header("authorization"), header) << requests[i].target;
        }
        const bool skipped = process->out().find("] Server is not local, skipping kv-hub config\n") != std::string::npos;
        EXPECT_EQ(skipped, !header.has_value()) << process->out();
    }
}

// The hub's file is another program's: whatever is in it, the agent starts
// without its key and says why (a crash or a hang would stop every start).
TEST(Agent, AHubFileThatCannotBeUsedIsNamedAndTheAgentStarts) {
    std::string deep = "[auth]\n";
    for (int i = 0; i < 50000; ++i) deep += "a.";
    deep += "b = 1\n";
    struct Case {
        const char* name;
        std::string text;  // empty: a FIFO
        std::string warning;
    };
    const Case cases[] = {
        {"not TOML", "[auth]\napi_key = \n", "Failed to parse TOML at {}: line 2, column 11: "},
        {"nested 50 000 deep", deep, "Failed to parse TOML at {}: line 2, column "},
        {"larger than 1 MiB", "# " + std::string(2 << 20, 'x') + "\n", "Failed to read {}: the file is larger than"},
        {"a FIFO", "", "Failed to read {}: it is a FIFO, not a regular file"},
    };
    x11_test::Xvfb xvfb;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        const auto file = agent.home() / ".config" / "korvel" / "kv-hub" / "config.toml";
        std::filesystem::create_directories(file.parent_path());
        if (c.text.empty()) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            test_support::write_file(file, c.text);
        }
        auto process = agent.start({"--no-server", "-v"}, on(xvfb));
        const std::string warning = fmt::format(fmt::runtime("WARN plovik::config] " + c.warning), file.string());
        EXPECT_TRUE(process->wait_for_output(warning)) << warning << " in\n" << process->out();
        stop(*process);
    }
}

// A new account may have no ~/.config at all; one whose configuration cannot
// be written runs on the defaults, with one warning.
TEST(Agent, AFreshAccountStartsAndAnUnwritableConfigurationLeavesTheDefaults) {
    Agent fresh;
    std::filesystem::remove(fresh.home() / ".config");
    auto first = fresh.start({"--no-server", "-v"});
    ASSERT_EQ(first->wait(), 1) << first->err();  // no desktop: neither kind runs
    EXPECT_EQ(first->err().find("Error: "), std::string::npos) << first->err();
    EXPECT_EQ(test_support::read_file(fresh.config_file()), test_support::kTemplate);

    Agent blocked;
    std::filesystem::remove(blocked.home() / ".config");
    test_support::write_file(blocked.home() / ".config", "a file where the directory should be");
    auto second = blocked.start({"--no-server", "-vv"});
    ASSERT_EQ(second->wait(), 1) << second->err();
    EXPECT_EQ(second->err().find("Error: "), std::string::npos) << second->err();
    const std::string out = second->out();
    const std::string warning = "WARN watchers::config::file_config] Failed to create the config directory ";
    EXPECT_NE(out.find(warning), std::string::npos) << out;
    EXPECT_EQ(out.find(warning), out.rfind(warning)) << "one warning\n" << out;
    EXPECT_NE(out.find("] Idle timeout: 180 seconds\n"), std::string::npos) << out;
}

TEST(Agent, GivesUpAfterThreeRetriesWhenNothingListens) {
    Agent agent;
    const int port = test_support::free_tcp_port();
    const auto started = std::chrono::steady_clock::now();
    // Without the spool, start-up waits for the server and then gives up.
    x11_test::Xvfb xvfb;
    auto process = agent.start({"--port", std::to_string(port), "--no-spool", "-v"}, on(xvfb));
    ASSERT_EQ(process->wait(20s), 1);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 7s);  // waits of 1, 2 and 4 seconds
    const auto out = process->out();
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_NE(out.find("Failed to connect on attempt #" + std::to_string(attempt) + ", retrying: "),
                  std::string::npos)
            << out;
    }
    const auto err = process->err();
    EXPECT_TRUE(err.starts_with("Error: Failed to create bucket kv-watcher-afk_")) << err;
    EXPECT_NE(err.find("\n\nCaused by:\n    "), std::string::npos) << err;
    EXPECT_NE(err.find("\n    tcp connect error\n    Connection refused"), std::string::npos) << err;
}

TEST(Agent, RejectedBucketCreationFailsStartUp) {
    struct Case {
        int status;
        std::vector<std::string> args;
    };
    // Without the spool the buckets are made at start-up, and a final answer
    // ends it. (With the spool nothing waits for the server.)
    x11_test::Xvfb xvfb;
    for (const auto& c : std::vector<Case>{{401, {"--api-key", "wrong"}}, {403, {"--api-key", "wrong"}},
                                          {400, {}}, {401, {}}}) {
        SCOPED_TRACE(c.status);
        Agent agent;
        RecordingServer server;
        server.set_status(c.status);
        auto args = server_args(server);
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto process = agent.start(args, on(xvfb));
        ASSERT_EQ(process->wait(), 1);
        EXPECT_NE(process->err().find(std::to_string(c.status)), std::string::npos) << process->err();
    }

    Agent agent;
    RecordingServer server;
    server.set_status(304);  // the bucket exists already
    auto again = agent.start(server_args(server), on(xvfb));
    ASSERT_TRUE(server.wait_for_requests(3)) << again->out();  // past the buckets
    stop(*again);
    EXPECT_EQ(again->err().find("Error: "), std::string::npos) << again->err();
}

TEST(Agent, OneInstancePerServer) {
    Agent agent;
    RecordingServer server;
    server.set_mode(fakes::ReplyMode::NeverAnswer);  // the first instance holds its lock while it waits
    x11_test::Xvfb xvfb;
    auto first = agent.start(server_args(server), on(xvfb));
    ASSERT_TRUE(server.wait_for_requests(1));
    auto second = agent.start(server_args(server), on(xvfb));
    ASSERT_EQ(second->wait(), 1);
    EXPECT_TRUE(second->err().starts_with("Error: AlreadyRunning: another agent for the server at 127.0.0.1:" +
                                          std::to_string(server.port()) + " is running (it holds the lock file "))
        << second->err();

    RecordingServer other;
    auto third = agent.start(server_args(other), on(xvfb));
    ASSERT_TRUE(other.wait_for_requests(2)) << third->out();
    stop(*third);
    EXPECT_EQ(third->err().find("Error: "), std::string::npos) << third->err();
    ASSERT_TRUE(first->running()) << first->err();
}

TEST(Agent, FileSettingsHoldUnlessGivenOnTheCommandLine) {
    RecordingServer from_file;
    RecordingServer from_cli;
    Agent agent;
    std::filesystem::create_directories(agent.config_file().parent_path());
    test_support::write_file(agent.config_file(), "[server]\nport = " + std::to_string(from_file.port()) +
                                                      "\n[plovik]\npoll-time-window-seconds = 7\n");
    x11_test::Xvfb xvfb;
    auto process = agent.start({"-vv", "--no-spool"}, on(xvfb));
    ASSERT_TRUE(from_file.wait_for_requests(2)) << process->out();
    stop(*process);
    EXPECT_NE(process->out().find("] Window polling period: 7 seconds\n"), std::string::npos);
    const auto from_file_before = from_file.requests().size();

    auto explicit_port = agent.start(
        {"--port", std::to_string(from_cli.port()), "--poll-time-window", "1", "-vv", "--no-spool"}, on(xvfb));
    ASSERT_TRUE(from_cli.wait_for_requests(2)) << explicit_port->out();
    stop(*explicit_port);
    EXPECT_EQ(from_file.requests().size(), from_file_before);
    EXPECT_NE(explicit_port->out().find("] Window polling period: 1 seconds\n"), std::string::npos);
}

TEST(Agent, BadConfigurationEndsStartUpNamingTheFile) {
    Agent agent;
    std::filesystem::create_directories(agent.config_file().parent_path());
    test_support::write_file(agent.config_file(), "[server]\nport = 70000\n");
    auto process = agent.start({});
    ASSERT_EQ(process->wait(), 1);
    const auto err = process->err();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_NE(err.find(agent.config_file().string()), std::string::npos) << err;
    EXPECT_NE(err.find("port"), std::string::npos) << err;
}

TEST(Agent, NoServerAnnouncesAndSendsNothing) {
    Agent agent;
    auto process = agent.start({"--no-server", "-v"});
    ASSERT_EQ(process->wait(), 1);
    EXPECT_NE(process->out().find("WARN plovik] Not sending to server 127.0.0.1:5600\n"), std::string::npos)
        << process->out();
}

// Under a real X server both watchers run until a signal ends the agent.
class RunningAgent : public ::testing::TestWithParam<int> {};

TEST_P(RunningAgent, SignalEndsItCleanly) {
    x11_test::Xvfb xvfb;
    x11_test::DisplayClient display(xvfb.display());
    display.set_active_window(display.create_window({.wm_class = std::string("term\0Term\0", 10), .title = "shell"}));
    Agent agent;
    RecordingServer server;
    auto process = agent.start(with(server_args(server), {"-v"}), {{"DISPLAY", xvfb.display()}});
    ASSERT_TRUE(server.wait_for_requests(4)) << process->out();  // two buckets, then heartbeats
    process->signal(GetParam());
    ASSERT_EQ(process->wait(), 0) << process->out();
    const std::string name = GetParam() == SIGTERM ? "SIGTERM" : "SIGINT";
    EXPECT_NE(process->out().find("WARN plovik] Caught " + name + ", shutting down...\n"), std::string::npos)
        << process->out();
}

INSTANTIATE_TEST_SUITE_P(Signals, RunningAgent, ::testing::Values(SIGTERM, SIGINT));

TEST(Agent, IterationThatOutlastsItsPeriodIsCutOff) {
    x11_test::Xvfb xvfb;
    x11_test::DisplayClient display(xvfb.display());
    display.set_active_window(display.create_window({.wm_class = std::string("term\0Term\0", 10), .title = "shell"}));
    Agent agent;
    RecordingServer server;
    auto process = agent.start(server_args(server), {{"DISPLAY", xvfb.display()}});
    ASSERT_TRUE(server.wait_for_requests(2));
    server.set_mode(fakes::ReplyMode::NeverAnswer);
    EXPECT_TRUE(process->wait_for_output("ERROR watchers::watchers] Timeout on active window iteration after 1s\n"))
        << process->out();
    EXPECT_TRUE(process->running());
}

}  // namespace
