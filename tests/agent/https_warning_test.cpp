// The start-up warning for an API key sent in clear text to another machine.
// The agent runs in a private network namespace where 10.1.2.3 is an
// address of its own loopback: nothing it sends leaves the namespace.
#include <csignal>

#include <gtest/gtest.h>

#include "tests/agent/agent.h"

namespace {

using namespace std::chrono_literals;

TEST(HttpsWarning, AKeyForAnotherMachineOverPlainHttpIsWarnedAboutOnce) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool warned;
    };
    const std::string warning =
        "The API key crosses the network to 10.1.2.3 unencrypted: turn on https in [server] of the configuration "
        "file, or pass --https";
    const Case cases[] = {
        {"remote, plain HTTP, key", {"--host", "10.1.2.3", "--api-key", "k3y"}, true},
        {"remote, HTTPS, key", {"--host", "10.1.2.3", "--api-key", "k3y", "--https"}, false},
        {"remote, plain HTTP, no key", {"--host", "10.1.2.3"}, false},
        {"local, plain HTTP, key", {"--host", "127.0.0.1", "--api-key", "k3y"}, false},
    };
    const std::vector<std::string> in_namespace{
        "unshare", "-rn", "--", "/bin/sh", "-ec", "ip link set lo up; ip addr add 10.1.2.3/32 dev lo; exec \"$0\" \"$@\""};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent_test::Agent agent;
        std::vector<std::string> args = c.args;
        args.push_back("-vv");
        auto process = agent.start(args, {}, in_namespace);
        ASSERT_TRUE(process->wait_for_output("Window polling period")) << process->out();
        const std::string out = process->out();
        const auto first = out.find(warning);
        EXPECT_EQ(first != std::string::npos, c.warned) << out;
        if (first != std::string::npos) {
            EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << out;
        }
        process->signal(SIGTERM);
        process->wait();
    }
}

TEST(HttpsSettings, AnUnreadableCaFileEndsTheStart) {
    agent_test::Agent agent;
    const std::string missing = (agent.home() / "missing.pem").string();
    auto process = agent.start({"--https", "--ca-file", missing});
    EXPECT_EQ(process->wait(), 1);
    EXPECT_NE(process->err().find("Cannot set up TLS"), std::string::npos) << process->err();
    EXPECT_NE(process->err().find("cannot read the CA file " + missing), std::string::npos) << process->err();
}

}  // namespace
