// The agent against an HTTPS server whose certificate goes bad and is
// mended: heartbeats are kept meanwhile and delivered afterwards.
#include <csignal>

#include <gtest/gtest.h>

#include "tests/agent/agent.h"
#include "tests/fakes/merging_server.h"
#include "tests/fakes/tls_front.h"
#include "tests/x11/xvfb.h"

namespace {

using test_support::occurrences;

using namespace std::chrono_literals;
using namespace std::string_literals;
using fakes::MergingServer;
using fakes::TestCa;
using fakes::TlsFront;
using test_support::wait_until;

TEST(HttpsAgent, KeepsHeartbeatsWhileTheCertificateIsBadAndDeliversThemOnceItIsMended) {
    x11_test::Xvfb xvfb;
    x11_test::DisplayClient display{xvfb.display()};
    const auto window = display.create_window({.wm_class = "term\0Term\0"s, .title = "shell"});
    display.set_active_window(window);
    agent_test::Agent agent;
    test_support::TempDir certificates;
    const TestCa ca(certificates.path(), "ca");
    MergingServer server;
    TlsFront front("127.0.0.1", server.port(), ca.issue("expired", {"IP:127.0.0.1"}, true));

    // The settings from the file this time; the command line's are the agent tests'.
    std::filesystem::create_directories(agent.config_file().parent_path());
    test_support::write_file(agent.config_file(),
                             "[server]\nhttps = true\nca-file = \"" + ca.certificate().string() + "\"\n");
    auto process = agent.start({"--port", std::to_string(front.port()), "-vvvv"},
                               {{"DISPLAY", xvfb.display()}, {"XDG_STATE_HOME", (agent.home() / "state").string()},
                                {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}});
    const std::string kept = "The server at 127.0.0.1:" + std::to_string(front.port()) +
                             " is not taking heartbeats (expired certificate for 127.0.0.1: certificate has expired)";
    ASSERT_TRUE(process->wait_for_output(kept)) << process->out();
    const auto reported = [&](std::size_t n) {
        const std::string line = "Reporting app_id: Term, title: shell\n";
        const std::size_t before = occurrences(process->out(), line);
        return wait_until([&] { return occurrences(process->out(), line) >= before + n; }, 15s);
    };
    ASSERT_TRUE(reported(3)) << process->out();
    // One line for the one cause, however many heartbeats it holds back.
    EXPECT_EQ(occurrences(process->out(), "is not taking heartbeats"), 1u) << process->out();
    EXPECT_TRUE(server.events("kv-watcher-window_").empty());

    front.start(ca.issue("mended", {"IP:127.0.0.1"}));
    ASSERT_TRUE(wait_until([&] { return !server.events("kv-watcher-window_").empty(); }, 20s)) << process->out();
    const auto events = server.events("kv-watcher-window_");
    EXPECT_EQ(events.front().data["title"], "shell");
    // What was kept from before the mending is in the merged event.
    EXPECT_GE(events.front().duration_ns, std::chrono::nanoseconds(2s).count());
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
}

}  // namespace
