// What exposes the API key is said at the default verbosity, and settings of
// HTTPS that cannot both hold end the start. The agent runs in a private
// network namespace where 10.1.2.3 is an address of its own loopback: nothing
// it sends leaves the namespace.
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include "tests/agent/agent.h"
#include "tests/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;

TEST(KeyAlarms, WhatExposesTheKeyIsSaidOnceAtErrorLevelWithItsMend) {
    const auto file_in = [](const agent_test::Agent& agent) { return agent.config_file().string(); };
    const auto readable = [&](const agent_test::Agent& agent) {
        return "ERROR watchers::config::file_config] The config file " + file_in(agent) +
               " holds an API key and other users can read it; make it private with: chmod 600 " + file_in(agent);
    };
    const auto in_arguments = [&](const agent_test::Agent& agent) {
        return "ERROR plovik::config] The API key given with --api-key can be read by other users of this machine "
               "in the process list: put it in api-key under [server] of " +
               file_in(agent) + ", or in the environment variable KV_API_KEY";
    };
    const std::string in_clear =
        "ERROR plovik::config] The API key crosses the network to 10.1.2.3 unencrypted: set https = true under "
        "[server] of the configuration file, or pass --https";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string file;  // written readable by others
        bool readable, in_arguments, in_clear;
        bool runs = true;  // with something to watch, until it has tried the server
    };
    const std::map<std::string, std::optional<std::string>> key_in_env{{"KV_API_KEY", "k3y"}};
    const Case cases[] = {
        {"remote, plain HTTP, key in the arguments", {"--host", "10.1.2.3", "--api-key", "k3y"}, {}, "", false, true,
         true},
        {"remote, plain HTTP, key in the environment", {"--host", "10.1.2.3"}, key_in_env, "", false, false, true},
        {"remote, HTTPS, key in the environment", {"--host", "10.1.2.3", "--https"}, key_in_env, "", false, false,
         false},
        {"remote, HTTPS from the file, key in it", {}, {}, "[server]\nhost = \"10.1.2.3\"\nhttps = true\napi-key = \"k\"\n",
         true, false, false},
        {"the file's HTTPS turned off", {"--https", "false"}, {},
         "[server]\nhost = \"10.1.2.3\"\nhttps = true\napi-key = \"k\"\n", true, false, true},
        {"remote, plain HTTP, no key", {"--host", "10.1.2.3"}, {}, "", false, false, false},
        {"local, plain HTTP, key in the arguments", {"--host", "127.0.0.1", "--api-key", "k3y"}, {}, "", false, true,
         false},
        {"key in the arguments, nothing sent", {"--no-server", "--api-key", "k3y"}, {}, "", false, true, false, false},
        {"listing the watchers", {"--list-watchers", "--host", "10.1.2.3", "--api-key", "k3y"}, {},
         "[server]\napi-key = \"k\"\n", false, false, false, false},
        // Nothing to watch: nothing is sent, and the start ends before a word
        // about the server.
        {"nothing to watch", {"--host", "10.1.2.3", "--api-key", "k3y"}, {}, "", false, true, false, false},
    };
    x11_test::Xvfb xvfb;
    const std::vector<std::string> in_namespace{
        "unshare", "-rn", "--", "/bin/sh", "-ec", "ip link set lo up; ip addr add 10.1.2.3/32 dev lo; exec \"$0\" \"$@\""};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent_test::Agent agent;
        if (!c.file.empty()) {
            std::filesystem::create_directories(agent.config_file().parent_path());
            test_support::write_file(agent.config_file(), c.file);
            ASSERT_EQ(::chmod(agent.config_file().c_str(), 0644), 0);
        }
        // At the default verbosity.
        auto env = c.env;
        if (c.runs) env["DISPLAY"] = xvfb.display();
        auto process = agent.start(c.args, env, in_namespace);
        if (c.runs) {
            ASSERT_TRUE(process->wait_for_output("is not taking heartbeats")) << process->out();
            process->signal(SIGTERM);
        }
        ASSERT_TRUE(process->wait().has_value());
        const std::string out = process->out();
        EXPECT_EQ(test_support::occurrences(out, readable(agent)), c.readable ? 1u : 0u) << out;
        EXPECT_EQ(test_support::occurrences(out, in_arguments(agent)), c.in_arguments ? 1u : 0u) << out;
        EXPECT_EQ(test_support::occurrences(out, in_clear), c.in_clear ? 1u : 0u) << out;
    }
}

// A CA file checks a certificate only over HTTPS: without it the setting is
// a mistake where it was made, the file's named by its line and key, the
// command line's a usage error. With HTTPS from either place it holds.
TEST(HttpsSettings, ACaFileWithoutHttpsIsRefusedWhereItWasGiven) {
    struct Case {
        std::string name;
        std::string file;
        std::vector<std::string> args;
        int status;
        std::string err;  // the start of it; the file's path stands for {file}
    };
    const Case cases[] = {
        {"file, no https", "[server]\nca-file = \"/ca.pem\"\n", {}, 1,
         "Error: Invalid config file {file}: line 2, column 11: key \"ca-file\": a CA file is used only over HTTPS: "
         "set https = true under [server], or remove ca-file\n"},
        {"file, https false", "[server]\nhttps = false\nca-file = \"/ca.pem\"\n", {}, 1,
         "Error: Invalid config file {file}: line 3, column 11: key \"ca-file\""},
        {"command line, no https", "", {"--ca-file", "/ca.pem"}, 2,
         "--ca-file: a CA file is used only over HTTPS: add --https, or set https = true under [server] of {file}\n"},
        {"command line, https false", "", {"--https", "false", "--ca-file", "/ca.pem"}, 2, "--ca-file: "},
        {"the file's https turned off", "[server]\nhttps = true\nca-file = \"/ca.pem\"\n", {"--https", "false"}, 2,
         "--https: false contradicts ca-file in {file} (a CA file is used only over HTTPS): pass --https true, or "
         "remove ca-file from the file\n"},
        // Both hold: the start goes on to nothing to watch.
        {"file's ca-file, https on the command line", "[server]\nca-file = \"/ca.pem\"\n", {"--https"}, 1, ""},
        {"command line's ca-file, https in the file", "[server]\nhttps = true\n", {"--ca-file", "/ca.pem"}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent_test::Agent agent;
        std::filesystem::create_directories(agent.config_file().parent_path());
        test_support::write_file(agent.config_file(), c.file);
        auto process = agent.start(c.args);
        EXPECT_EQ(process->wait(), c.status);
        std::string err = c.err;
        if (const auto at = err.find("{file}"); at != std::string::npos) err.replace(at, 6, agent.config_file().string());
        if (err.empty()) {
            EXPECT_EQ(process->err(), "");
            EXPECT_NE(process->out().find("No idle watcher can run in this session"), std::string::npos)
                << process->out();
        } else {
            EXPECT_TRUE(process->err().starts_with(err)) << process->err();
        }
    }
}

TEST(HttpsSettings, AnUnreadableCaFileEndsTheStart) {
    x11_test::Xvfb xvfb;
    agent_test::Agent agent;
    const std::string missing = (agent.home() / "missing.pem").string();
    auto process = agent.start({"--https", "--ca-file", missing}, {{"DISPLAY", xvfb.display()}});
    EXPECT_EQ(process->wait(), 1);
    EXPECT_NE(process->err().find("Cannot set up TLS"), std::string::npos) << process->err();
    EXPECT_NE(process->err().find("cannot read the CA file " + missing), std::string::npos) << process->err();
}

}  // namespace
