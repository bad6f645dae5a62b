#include <gtest/gtest.h>

#include "src/config.h"
#include "tests/agent/agent.h"

namespace {

using plovik::config::is_local;
using plovik::config::normalize;

TEST(Settings, IsLocal) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},       {"127.8.9.10", true},          {"0.0.0.0", true},
        {"::", true},              {"[::1]", true},               {"  ::ffff:127.0.0.1  ", true},
        {"::ffff:10.0.0.1", false}, {"0.1.2.3", false},           {"10.1.2.3", false},
        {"localhost", true},       {"no-such-host.invalid", false}, {"[]", false},
    };
    for (const auto& [host, local] : cases) EXPECT_EQ(is_local(host), local) << host;
}

TEST(Settings, ClientHost) {
    watchers::config::Config config;
    const std::pair<const char*, const char*> cases[] = {
        {"0.0.0.0", "127.0.0.1"}, {"0.1.2.3", "127.0.0.1"}, {"10.0.0.1", "10.0.0.1"},
        {"::", "::"},             {"localhost", "localhost"},
    };
    for (const auto& [host, client] : cases) {
        config.host = host;
        EXPECT_EQ(config.client_host(), client) << host;
    }
}

TEST(Settings, NormalizeTrimsUnicodeWhiteSpace) {
    EXPECT_EQ(normalize("  key\t"), "key");
    EXPECT_EQ(normalize("\xe3\x80\x80key\xc2\xa0"), "key");  // ideographic and no-break spaces
    EXPECT_EQ(normalize("a b"), "a b");
    EXPECT_EQ(normalize(" \n\t "), std::nullopt);
    EXPECT_EQ(normalize(""), std::nullopt);
    EXPECT_EQ(normalize("\xff key "), "\xff key");  // a bad byte is not white space
    // A lead byte with a byte that cannot continue it is no code point at all:
    // "\xc2\x20" is not U+00A0 and "\xc2\xc5" not U+0085.
    EXPECT_EQ(normalize("\xc2\x20key"), "\xc2\x20key");
    EXPECT_EQ(normalize("\xc2\xc5key\xc2\xc5"), "\xc2\xc5key\xc2\xc5");
    EXPECT_EQ(normalize("key\xc2\x20"), "key\xc2");  // the space itself is still white space
}

// The parser's own outcomes: usage errors, help and version.
TEST(Settings, CommandLine) {
    agent_test::Agent agent;
    auto help = agent.start({"--help"}, {{"KV_API_KEY", "do-not-show"}});
    ASSERT_EQ(help->wait(), 0);
    const auto text = help->out();
    for (const auto* part : {"--port PORT=5600", "--host HOST=127.0.0.1", "--idle-timeout SECONDS=180",
                             "KV_API_KEY", "-c,--config FILE", "Don't send data to the Korvel server"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(text.find("do-not-show"), std::string::npos);

    auto version = agent.start({"-V"});
    ASSERT_EQ(version->wait(), 0);
    EXPECT_NE(version->out().find("0.4.0"), std::string::npos);

    // Every usage error ends with status 2. Numbers are decimal only.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--port", "70000"},
                                         {"--idle-timeout", "-1"},
                                         {"--poll-time-idle", "4294967296"},
                                         {"--bogus"},
                                         {"--port"},
                                         {"--port", "0x10"},
                                         {"--port", "0o17"},
                                         {"--idle-timeout", "0b101"},
                                         {"--poll-time-window", "1e3"},
                                         {"--poll-time-window", "1.5"},
                                         {"--poll-time-idle", ""},
                                         {"--poll-time-idle", "+"},
                                         {"--port", "++1"},
                                         {"--port", "99999999999999999999999"}}) {
        auto process = agent.start(bad);
        auto status = process->wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 2) << bad[0] << " " << (bad.size() > 1 ? bad[1] : "");
        EXPECT_FALSE(process->err().empty()) << bad[0];
        EXPECT_FALSE(std::filesystem::exists(agent.config_file())) << "nothing happens before the parse";
    }
}

// Leading zeros do not make a number octal, and a "+" may lead it.
TEST(Settings, NumbersAreDecimal) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--poll-time-window", "010"}, "] Window polling period: 10 seconds\n"},
        {{"--port", "08080"}, "] Not sending to server 127.0.0.1:8080\n"},
        {{"--idle-timeout", "+7"}, "] Idle timeout: 7 seconds\n"},
        {{"--poll-time-idle", "000"}, "] Idle polling period: 0 seconds\n"},
        {{"--poll-time-idle", "4294967295"}, "] Idle polling period: 4294967295 seconds\n"},
    };
    for (const auto& [args, line] : cases) {
        agent_test::Agent agent;
        auto with_args = args;
        with_args.insert(with_args.end(), {"--no-server", "-vv"});
        auto process = agent.start(with_args);
        ASSERT_EQ(process->wait(), 0) << args[0] << " " << args[1] << ": " << process->err();
        EXPECT_NE(process->out().find(line), std::string::npos) << line << " in\n" << process->out();
    }
}

}  // namespace
