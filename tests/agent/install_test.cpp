#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "tests/agent/agent.h"
#include "tests/fakes/fake_compositor.h"
#include "tests/x11/xvfb.h"
#include "watchers/src/config/file_config.h"

namespace {

using test_support::Process;

int run(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {},
        std::string* out = nullptr) {
    env.emplace("DESTDIR", std::nullopt);  // the prefix given, not one under the caller's staging area
    Process process({.argv = std::move(argv), .env = std::move(env), .clear_env = false, .cwd = std::nullopt});
    const auto status = process.wait(std::chrono::seconds(60));
    if (out) *out = process.out() + process.err();
    return status.value_or(-1);
}

TEST(Install, PutsTheBinaryUnitAutostartFileAndManualPageInPlace) {
    test_support::TempDir prefix;
    std::string out;
    ASSERT_EQ(run({"cmake", "--install", PLOVIK_BUILD_DIR, "--prefix", prefix.path().string()}, {}, &out), 0) << out;
    const auto& p = prefix.path();
    for (const auto* file : {"bin/plovik", "lib/systemd/user/plovik.service", "etc/xdg/autostart/plovik.desktop",
                             "share/man/man1/plovik.1.gz"}) {
        EXPECT_TRUE(std::filesystem::exists(p / file)) << file;
    }
    const auto unit = test_support::read_file(p / "lib/systemd/user/plovik.service");
    for (const auto* line : {"Type=notify\n", "PartOf=graphical-session.target\n",
                             "After=graphical-session.target\n", "Restart=on-failure\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
    EXPECT_NE(unit.find("ExecStart=" + (p / "bin/plovik").string() + "\n"), std::string::npos) << unit;
    std::string manual;
    ASSERT_EQ(run({"gzip", "-dc", (p / "share/man/man1/plovik.1.gz").string()}, {}, &manual), 0) << manual;
    for (const auto* part : {"poll\\-time\\-window", ".SH SYNOPSIS\n.B plovik\n", ".SH FILES", ".SH ENVIRONMENT",
                             ".SH \"EXIT STATUS\"", ".SH \"FILTER RULES\"", "NO_COLOR", "JOURNAL_STREAM", "KV_API_KEY",
                             "XDG_CONFIG_HOME", "match-app-id = "}) {
        EXPECT_NE(manual.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(manual.find("Plovik Agent"), std::string::npos);
    for (const auto* part : {".SH COMMANDS", ".SH SIGNALS", ".SH CONFIGURATION", ".B SIGHUP", "status \" [\" \\-\\-json ]",
                             "\\fIDURATION\\fR", "1h30m", ".B paused_until\n", ".B 3\nFor", "over HTTP or HTTPS"}) {
        EXPECT_NE(manual.find(part), std::string::npos) << part;
    }
    // The --help text's first line belongs to the help alone.
    EXPECT_EQ(manual.find("active window and idle watcher for Korvel server"), std::string::npos);

    // Every key the reader takes, with its default and its option, which the
    // program has.
    std::string help;
    ASSERT_EQ(run({(p / "bin/plovik").string(), "--help"}, {}, &help), 0) << help;
    const auto roff = [](std::string_view text) {
        std::string out;
        for (const char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
        return out;
    };
    const std::string configuration = manual.substr(manual.find(".SH CONFIGURATION"));
    for (const auto& key : watchers::config::file_keys()) {
        SCOPED_TRACE(key.name);
        const auto at = configuration.find(".TP\n.B " + roff(key.name) + "\n");
        ASSERT_NE(at, std::string::npos);
        const std::string entry = configuration.substr(at, configuration.find(".TP", at + 1) - at);
        if (!key.default_value.empty()) {
            EXPECT_NE(entry.find(" Default: \\fB" + roff(key.default_value) + "\\fR."), std::string::npos) << entry;
        }
        if (!key.option.empty()) {
            EXPECT_NE(entry.find(" Option: \\fB" + roff(key.option) + "\\fR."), std::string::npos) << entry;
            EXPECT_NE(help.find("  " + std::string(key.option) + " "), std::string::npos) << help;
        }
    }

    // The service manager's own check of the unit.
    test_support::TempDir runtime;
    EXPECT_EQ(run({"systemd-analyze", "--user", "verify", (p / "lib/systemd/user/plovik.service").string()},
                  {{"XDG_RUNTIME_DIR", runtime.path().string()},
                   {"MANPATH", (p / "share/man").string()},
                   // No drop-ins of a real home's units.
                   {"HOME", runtime.path().string()},
                   {"XDG_CONFIG_HOME", std::nullopt}},
                  &out),
              0)
        << out;
}

// Under the system prefixes the autostart file goes where sessions look for
// it, /etc/xdg/autostart, never /usr/local/etc (staged here with DESTDIR).
TEST(Install, AutostartFileOfASystemPrefixGoesWhereSessionsReadIt) {
    for (const char* system_prefix : {"/usr/local", "/usr"}) {
        SCOPED_TRACE(system_prefix);
        test_support::TempDir staging;
        std::string out;
        ASSERT_EQ(run({"cmake", "--install", PLOVIK_BUILD_DIR, "--prefix", system_prefix},
                      {{"DESTDIR", staging.path().string()}}, &out),
                  0)
            << out;
        const auto& root = staging.path();
        EXPECT_TRUE(std::filesystem::exists(root / "etc/xdg/autostart/plovik.desktop")) << out;
        EXPECT_FALSE(std::filesystem::exists(root / "usr/local/etc")) << out;
        EXPECT_NE(test_support::read_file(root / "etc/xdg/autostart/plovik.desktop")
                      .find(std::string("Exec=") + system_prefix + "/bin/plovik\n"),
                  std::string::npos);
    }
}

TEST(Install, ListingNamesWhyEachWatcherCannotRun) {
    agent_test::Agent agent;
    auto nothing = agent.start({"--list-watchers"});
    ASSERT_EQ(nothing->wait(), 1);
    const auto text = nothing->out();
    EXPECT_NE(text.find("  X11 window: "), std::string::npos) << text;
    EXPECT_EQ(text.find("  * "), std::string::npos) << text;
    EXPECT_NE(text.find("(none can run in this session)"), std::string::npos) << text;
    EXPECT_EQ(text.find("* marks"), std::string::npos) << text;
    // Without DISPLAY no display is guessed, and the listing says why.
    auto no_display = agent.start({"--list-watchers"}, {{"DISPLAY", std::nullopt}});
    ASSERT_EQ(no_display->wait(), 1);
    EXPECT_NE(no_display->out().find("    X11 window: DISPLAY is not set\n"), std::string::npos) << no_display->out();
    EXPECT_NE(no_display->out().find("    X11 idle (screensaver): DISPLAY is not set\n"), std::string::npos)
        << no_display->out();

    x11_test::Xvfb xvfb;
    x11_test::DisplayClient display(xvfb.display());
    display.set_active_window(display.create_window({.wm_class = std::string("term\0Term\0", 10), .title = "t"}));
    auto x11 = agent.start({"--list-watchers"}, {{"DISPLAY", xvfb.display()}});
    ASSERT_EQ(x11->wait(), 0) << x11->out();
    EXPECT_NE(x11->out().find("  * X11 idle (screensaver): ok\n"), std::string::npos) << x11->out();
    EXPECT_NE(x11->out().find("  * X11 window: ok\n"), std::string::npos) << x11->out();
    EXPECT_NE(x11->out().find("* marks the watcher"), std::string::npos) << x11->out();
    // Listing leaves the account as it was: no configuration file.
    EXPECT_FALSE(std::filesystem::exists(agent.config_file().parent_path())) << "listing wrote a file";
}

TEST(Install, ListingUnderAWaylandCompositor) {
    fakes::FakeCompositor compositor({{"zwlr_foreign_toplevel_manager_v1", 3}, {"ext_idle_notifier_v1", 2}});
    agent_test::Agent agent;
    auto listing = agent.start({"--list-watchers"}, {{"WAYLAND_DISPLAY", compositor.socket_path()}});
    ASSERT_EQ(listing->wait(), 0) << listing->out();
    const auto text = listing->out();
    EXPECT_NE(text.find("  * Wayland idle (ext-idle-notify-v1): ok\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  * Wayland window (wlr-foreign-toplevel-management-unstable-v1): ok\n"),
              std::string::npos)
        << text;
    // The later candidates are tried too, and say why they cannot run.
    EXPECT_NE(text.find("    Cosmic Wayland window (cosmic-toplevel-info-unstable-v1): "), std::string::npos) << text;
    EXPECT_EQ(text.find("Cosmic Wayland window (cosmic-toplevel-info-unstable-v1): ok"), std::string::npos) << text;
    EXPECT_NE(text.find("    X11 window: this is a Wayland session, where the X server sees only Xwayland windows\n"),
              std::string::npos)
        << text;
    // Every watcher that started was released before the listing ended.
    EXPECT_TRUE(compositor.wait_for_request("ext_idle_notification_v1.destroy")) << text;
}

// NOTIFY_SOCKET names a socket path, or with a leading "@" a name in the
// abstract namespace (no file, and the name's length is part of it).
// The program and its TLS module are built as Debian builds its own: PIE,
// full RELRO with immediate binding, the stack protector, fortified calls,
// and control-flow protection on x86 (an end-branch mark where a function
// begins).
TEST(Install, TheProgramIsBuiltWithDebiansHardening) {
    if (!PLOVIK_HARDENED) GTEST_SKIP() << "a sanitizer or fuzzer build, which is never shipped";
    for (const std::string file : {PLOVIK_BIN, PLOVIK_TLS_MODULE}) {
        SCOPED_TRACE(file);
        std::string elf;
        ASSERT_EQ(run({"readelf", "-W", "--file-header", "--program-headers", "--dynamic", "--dyn-syms", file}, {},
                      &elf),
                  0)
            << elf;
        EXPECT_NE(elf.find("Type:                              DYN "), std::string::npos) << "PIE";
        EXPECT_NE(elf.find("GNU_RELRO"), std::string::npos) << "RELRO";
        EXPECT_TRUE(std::regex_search(elf, std::regex(R"(\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.* NOW)")))
            << "immediate binding";
        EXPECT_NE(elf.find(" __stack_chk_fail"), std::string::npos) << "stack protector";
        EXPECT_TRUE(std::regex_search(elf, std::regex(R"( __\w+_chk@)"))) << "fortified calls";
    }
#if defined(__x86_64__)
    std::string main_code;
    ASSERT_EQ(run({"objdump", "-d", "--no-show-raw-insn", "--disassemble=main", PLOVIK_BIN}, {}, &main_code), 0);
    EXPECT_TRUE(std::regex_search(main_code, std::regex(R"(<main>:\n\s*[0-9a-f]+:\s*endbr64)"))) << main_code;
#endif
}

TEST(Install, TellsTheServiceManagerWhenReady) {
    test_support::TempDir dir;
    x11_test::Xvfb xvfb;  // ready only with something to watch
    const std::string abstract_name = "plovik-notify-" + dir.path().filename().string();
    const std::pair<const char*, std::string> cases[] = {
        {"path", (dir.path() / "notify").string()},
        {"abstract", "@" + abstract_name},
    };
    for (const auto& [kind, notify_socket] : cases) {
        SCOPED_TRACE(kind);
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(notify_socket.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, notify_socket.data(), notify_socket.size());
        if (notify_socket[0] == '@') addr.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notify_socket.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), length), 0) << std::strerror(errno);

        agent_test::Agent agent;
        auto process = agent.start({"--no-server"}, {{"NOTIFY_SOCKET", notify_socket}, {"DISPLAY", xvfb.display()}});
        EXPECT_TRUE(test_support::wait_until([&] {
            char buffer[64] = {};
            const auto n = ::recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
            return n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == "READY=1";
        })) << process->out();
        ::close(fd);
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0) << process->out();
    }
}

}  // namespace
