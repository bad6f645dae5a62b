#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "src/config.h"
#include "tests/agent/agent.h"

namespace {

using plovik::config::is_local;
using plovik::config::normalize;

TEST(Settings, IsLocal) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},        {"127.8.9.10", true}, {"0.0.0.0", true},
        {"::", true},               {"[::1]", true},      {"  ::ffff:127.0.0.1  ", true},
        {"::ffff:10.0.0.1", false}, {"0.1.2.3", false},   {"10.1.2.3", false},
        {"[]", false},
    };
    for (const auto& [host, local] : cases) {
        EXPECT_EQ(test_support::run_async<bool>([host] { return is_local(host); }), local) << host;
    }
}

// Runs the body in a forked child that writes its result to the descriptor;
// returns what it wrote and its wait status.
std::pair<std::string, int> run_in_child(const std::function<void(int)>& body) {
    int channel[2];
    if (::pipe(channel) != 0) return {"!pipe failed", -1};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        body(channel[1]);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string out;
    char buffer[1024];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {out, status};
}

// Names are looked up in a child that has a name service of the test's own:
// its /etc/hosts and /etc/nsswitch.conf replaced in a private mount namespace,
// and a network namespace with nothing in it, so that no answer can come from
// this machine's DNS. Returns one verdict per name, or why it could not run.
std::variant<std::string, std::vector<bool>> is_local_with_hosts(const std::string& hosts,
                                                                 const std::vector<std::string>& names) {
    test_support::TempDir dir;
    test_support::write_file(dir.path() / "hosts", hosts);
    test_support::write_file(dir.path() / "nsswitch.conf", "hosts: files dns\n");
    const auto [out, status] = run_in_child([&](int channel) {
        auto fail = [&](const char* step) {
            const std::string text = std::string("!") + step + ": " + std::strerror(errno);
            (void)!::write(channel, text.data(), text.size());
            ::_exit(1);
        };
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        const int user = uid == 0 ? 0 : CLONE_NEWUSER;
        if (::unshare(user | CLONE_NEWNS | CLONE_NEWNET) != 0) fail("unshare");
        if (user != 0) {
            test_support::write_file("/proc/self/setgroups", "deny");
            test_support::write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
            test_support::write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
        for (const char* file : {"hosts", "nsswitch.conf"}) {
            const auto source = dir.path() / file;
            const auto target = std::filesystem::path("/etc") / file;
            if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) fail(file);
        }
        // A name-service cache would answer from this machine's resolver.
        for (const char* cache : {"/run/nscd", "/var/run/nscd"}) {
            if (std::filesystem::is_directory(cache) && ::mount("none", cache, "tmpfs", 0, nullptr) != 0) fail(cache);
        }
        std::string verdicts;
        for (const auto& name : names) verdicts += test_support::run_async<bool>([&] { return is_local(name); }) ? '1' : '0';
        (void)!::write(channel, verdicts.data(), verdicts.size());
    });
    if (out.starts_with("!")) return out.substr(1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.size() != names.size()) {
        return std::string("the child broke off: ") + out;
    }
    std::vector<bool> verdicts;
    for (const char c : out) verdicts.push_back(c == '1');
    return verdicts;
}

TEST(Settings, IsLocalResolvesNamesEveryAddressLoopback) {
    const std::string hosts =
        "127.0.0.1 localhost\n::1 localhost\n"
        "127.0.0.1 mixed.test\n10.1.2.3 mixed.test\n"
        "10.1.2.3 remote.test\n0.0.0.0 zero.test\n::ffff:127.0.0.1 mapped.test\n";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"localhost", true},     {" localhost\t", true}, {"mixed.test", false}, {"remote.test", false},
        {"zero.test", false},    {"mapped.test", true},  {"gone.test", false},
    };
    std::vector<std::string> names;
    for (const auto& [name, local] : cases) names.push_back(name);
    const auto verdicts = is_local_with_hosts(hosts, names);
    if (const auto* why = std::get_if<std::string>(&verdicts)) GTEST_SKIP() << "no private name service: " << *why;
    const auto& got = std::get<std::vector<bool>>(verdicts);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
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
    for (const auto* part : {"Usage: plovik [OPTIONS]", "--port PORT=5600", "--host HOST=127.0.0.1", "--idle-timeout SECONDS=180",
                             "KV_API_KEY", "-c,--config FILE", "Don't send data to the Korvel server",
                             "Every local user can read the command line: KV_API_KEY or api-key in the configuration "
                             "file keep it private"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(text.find("do-not-show"), std::string::npos);

    auto version = agent.start({"-V"});
    ASSERT_EQ(version->wait(), 0);
    EXPECT_NE(version->out().find("0.4.0"), std::string::npos);

    // Every usage error ends with status 2. Numbers are decimal only, and a
    // period is at least a second.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--port", "70000"},
                                         {"--poll-time-window", "0"},
                                         {"--poll-time-idle", "00"},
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
                                         {"--port", "99999999999999999999999"},
                                         {"--away-when-locked", "maybe"},
                                         {"--idle-timeout", "0"},
                                         {"--https", "maybe"}}) {
        auto process = agent.start(bad);
        auto status = process->wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 2) << bad[0] << " " << (bad.size() > 1 ? bad[1] : "");
        EXPECT_FALSE(process->err().empty()) << bad[0];
        EXPECT_FALSE(std::filesystem::exists(agent.config_file())) << "nothing happens before the parse";
    }
    // Each names the option and what it would take.
    for (const auto& [bad, what] : std::initializer_list<std::pair<std::vector<std::string>, std::string>>{
             {{"--port", "70000"}, "--port: Value 70000 not in range 0 to 65535\n"},
             {{"--idle-timeout", "0"}, "--idle-timeout: Value 0 not in range 1 to 4294967295\n"},
             {{"--https", "maybe"}, "--https: expected true or false, found \"maybe\"\n"},
             {{"--present-while-inhibited", "2"}, "--present-while-inhibited: expected true or false, found \"2\"\n"},
         }) {
        auto process = agent.start(bad);
        ASSERT_EQ(process->wait(), 2);
        EXPECT_TRUE(process->err().starts_with(what)) << process->err();
    }
}

// The listing names the presence signals the settings ask for; the command
// line holds over the file, and with all off there are none at all.
TEST(Settings, PresenceSettingsFromTheFileAndTheCommandLine) {
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> args;
        bool locks, inhibitors, sleep;
    };
    const Case cases[] = {
        {"defaults", "", {}, true, true, true},
        {"file", "[plovik]\naway-when-locked = false\n", {}, false, true, true},
        {"command line over the file", "[plovik]\naway-when-locked = false\n", {"--away-when-locked", "true"}, true,
         true, true},
        {"sleep off", "[plovik]\naway-while-asleep = false\n", {}, true, true, false},
        {"all off", "",
         {"--away-when-locked", "false", "--present-while-inhibited", "false", "--away-while-asleep", "false"}, false,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent_test::Agent agent;
        std::filesystem::create_directories(agent.config_file().parent_path());
        test_support::write_file(agent.config_file(), c.file);
        auto args = c.args;
        args.push_back("--list-watchers");
        auto listing = agent.start(args);
        ASSERT_TRUE(listing->wait().has_value());
        const auto text = listing->out();
        EXPECT_EQ(text.find("Presence signals:") != std::string::npos, c.locks || c.inhibitors || c.sleep) << text;
        EXPECT_EQ(text.find("    logind session (locked, in the background): ") != std::string::npos, c.locks) << text;
        EXPECT_EQ(text.find("    GNOME session manager (idle inhibitors): ") != std::string::npos, c.inhibitors)
            << text;
        EXPECT_EQ(text.find("    logind sleep (away while asleep): ") != std::string::npos, c.sleep) << text;
    }
}

// Leading zeros do not make a number octal, and a "+" may lead it.
TEST(Settings, NumbersAreDecimal) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--poll-time-window", "010"}, "] Window polling period: 10 seconds\n"},
        {{"--port", "08080"}, "] Not sending to server 127.0.0.1:8080\n"},
        {{"--idle-timeout", "+7"}, "] Idle timeout: 7 seconds\n"},
        {{"--poll-time-idle", "001"}, "] Idle polling period: 1 seconds\n"},
        {{"--poll-time-idle", "4294967295"}, "] Idle polling period: 4294967295 seconds\n"},
    };
    for (const auto& [args, line] : cases) {
        agent_test::Agent agent;
        auto with_args = args;
        with_args.insert(with_args.end(), {"--no-server", "-vv"});
        auto process = agent.start(with_args);
        ASSERT_EQ(process->wait(), 1) << args[0] << " " << args[1] << ": " << process->err();  // no desktop: neither kind runs
        EXPECT_NE(process->out().find(line), std::string::npos) << line << " in\n" << process->out();
    }
}

namespace precedence {

using watchers::config::Config;

// One setting: its line in the file, its option, how to read it back, and
// what it is by default, from the file, and from the command line.
struct Setting {
    const char* name;
    const char* table;                  // "server", "plovik" or "" (a block of its own)
    std::string file_text;              // empty: the file cannot give it
    std::vector<std::string> option;    // empty: the command line cannot give it
    std::string (*read)(const Config&);
    std::string by_default, from_file, from_cli;
};

std::string seconds(std::chrono::nanoseconds span) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

const std::vector<Setting>& settings() {
    static const std::vector<Setting> all = {
        // An explicit --port equal to the default still wins over the file.
        {"port", "server", "port = 1234", {"--port", "5600"}, [](const Config& c) { return std::to_string(c.port); },
         "5600", "1234", "5600"},
        {"host", "server", "host = \"10.1.2.3\"", {"--host", "10.9.9.9"}, [](const Config& c) { return c.host; },
         "127.0.0.1", "10.1.2.3", "10.9.9.9"},
        {"api key", "server", "api-key = \"from-file\"", {"--api-key", "from-cli"},
         [](const Config& c) { return c.api_key.value_or("<none>"); }, "<none>", "from-file", "from-cli"},
        {"idle timeout", "plovik", "idle-timeout-seconds = 60", {"--idle-timeout", "30"},
         [](const Config& c) { return seconds(c.idle_timeout); }, "180", "60", "30"},
        {"idle period", "plovik", "poll-time-idle-seconds = 7", {"--poll-time-idle", "9"},
         [](const Config& c) { return seconds(c.poll_time_idle); }, "5", "7", "9"},
        {"window period", "plovik", "poll-time-window-seconds = 3", {"--poll-time-window", "2"},
         [](const Config& c) { return seconds(c.poll_time_window); }, "1", "3", "2"},
        // The command line turns the file's HTTPS off; alone, the option turns it on.
        {"https", "server", "https = true", {"--https", "false"},
         [](const Config& c) { return std::string(c.https ? "on" : "off"); }, "off", "on", "off"},
        {"spool", "plovik", "spool = false", {"--no-spool"},
         [](const Config& c) { return std::string(c.spool ? "on" : "off"); }, "on", "off", "off"},
        {"spool bound", "plovik", "spool-max-mib = 8", {},
         [](const Config& c) { return std::to_string(c.spool_max_mib); }, "64", "8", "8"},
        {"filters", "", "[[plovik.filters]]\nmatch-app-id = \"hidden\"", {},
         [](const Config& c) { return std::to_string(c.filters.size()); }, "0", "1", "1"},
        {"no server", "", "", {"--no-server"},
         [](const Config& c) { return std::string(c.no_server ? "on" : "off"); }, "off", "off", "on"},
    };
    return all;
}

std::string file_with_every_setting() {
    std::string text;
    for (const char* table : {"server", "plovik", ""}) {
        if (*table != '\0') text += std::string("[") + table + "]\n";
        for (const auto& s : settings()) {
            if (s.table == std::string_view(table) && !s.file_text.empty()) text += s.file_text + "\n";
        }
    }
    return text;
}

// from_cli installs the process's one logger, so each resolution runs in a
// child of its own, in a scratch home; one value per setting comes back.
std::vector<std::string> resolve(const test_support::TempDir& home, const std::vector<std::string>& args) {
    const auto out = run_in_child([&](int channel) {
        ::setenv("HOME", home.path().c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "KV_API_KEY", "NO_COLOR", "JOURNAL_STREAM"}) ::unsetenv(name);
        std::vector<const char*> argv = {"plovik"};
        for (const auto& a : args) argv.push_back(a.c_str());
        auto config = plovik::config::from_cli(static_cast<int>(argv.size()), argv.data());
        std::string out;
        if (!config) {
            out = "did not resolve";
        } else {
            for (const auto& s : settings()) out += s.read(*config) + '\n';
        }
        (void)!::write(channel, out.data(), out.size());
    }).first;
    std::vector<std::string> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) values.push_back(line);
    return values;
}

// Each setting, not a sample: the default without a file, the file's value
// when the command line does not name that setting (even while it names every
// other one), and the command line's value over the file's.
TEST(Settings, EachSettingFromTheCommandLineElseTheFileElseItsDefault) {
    test_support::TempDir home;
    const auto file = home.path() / "every-setting.toml";
    test_support::write_file(file, file_with_every_setting());
    const std::vector<std::string> with_file = {"--config", file.string()};
    const auto options_but = [&](std::string_view skipped) {
        std::vector<std::string> args = with_file;
        for (const auto& s : settings()) {
            if (s.name != skipped) args.insert(args.end(), s.option.begin(), s.option.end());
        }
        return args;
    };

    const auto defaults = resolve(home, {});
    const auto file_only = resolve(home, with_file);
    const auto everything = resolve(home, options_but(""));
    ASSERT_EQ(defaults.size(), settings().size()) << testing::PrintToString(defaults);
    ASSERT_EQ(file_only.size(), settings().size()) << testing::PrintToString(file_only);
    ASSERT_EQ(everything.size(), settings().size()) << testing::PrintToString(everything);
    for (std::size_t i = 0; i < settings().size(); ++i) {
        const Setting& s = settings()[i];
        SCOPED_TRACE(s.name);
        EXPECT_EQ(defaults[i], s.by_default) << "no file, no options";
        EXPECT_EQ(file_only[i], s.from_file) << "the file, no options";
        EXPECT_EQ(everything[i], s.from_cli) << "the file and every option";
        if (s.option.empty()) continue;
        const auto all_but_this = resolve(home, options_but(s.name));
        ASSERT_EQ(all_but_this.size(), settings().size()) << testing::PrintToString(all_but_this);
        EXPECT_EQ(all_but_this[i], s.from_file) << "the file and every option but this one's";
    }
}

}  // namespace precedence

}  // namespace
