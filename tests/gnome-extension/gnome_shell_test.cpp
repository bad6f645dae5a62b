// The project's extension inside Debian's real GNOME Shell, with real Wayland
// and Xwayland windows, and the agent's GNOME window back end reading it.
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/agent/agent.h"
#include "tests/fakes/recording_server.h"
#include "tests/gnome-extension/gnome_shell.h"
#include "watchers/src/watchers/gnome_window.h"

namespace gnome_shell_test {
namespace {

using test_support::occurrences;

using namespace std::chrono_literals;
using nlohmann::json;
using Backend = TestWindow::Backend;
namespace fs = std::filesystem;

const std::string kUuid = watchers::gnome_window::kExtensionUuid;
constexpr const char* kMissing = "Object does not exist at path";

#define SKIP_WITHOUT_GNOME_SHELL()                                                                  \
    if (!GnomeShell::available()) GTEST_SKIP() << "Debian's gnome-shell is not installed "          \
                                                  "(scripts/install-deps installs it)"

GnomeShell::Options ours_enabled() { return {.extensions = {GNOME_EXTENSION_BUILD_DIR}, .enabled = {kUuid}}; }

// The extension's reply, or the error's text.
std::string get_or_error(GnomeShell& shell) {
    try {
        return shell.get_focused_window();
    } catch (const sdbus::Error& e) {
        return e.getMessage();
    }
}

bool wait_for_reply(GnomeShell& shell, const std::function<bool(const std::string&)>& condition,
                    std::string* last = nullptr) {
    std::string seen;
    const bool ok = test_support::wait_until([&] { return condition(seen = get_or_error(shell)); }, 20s);
    if (last) *last = seen;
    return ok;
}

// Waits until the extension reports a window of that class with that title.
json wait_for_window(GnomeShell& shell, const std::string& wm_class, const std::string& title) {
    std::string last;
    json found;
    const bool ok = wait_for_reply(
        shell,
        [&](const std::string& reply) {
            if (!reply.starts_with("{\"")) return false;
            found = json::parse(reply);
            return found.value("wm_class", "") == wm_class && found.value("title", "") == title;
        },
        &last);
    EXPECT_TRUE(ok) << "no window " << wm_class << " \"" << title << "\"; last reply: " << last;
    return found;
}

// The agent as it runs in this GNOME Wayland session, unless `changes` says otherwise.
std::unique_ptr<test_support::Process> start_agent(const agent_test::Agent& agent, const GnomeShell& shell,
                                                   std::vector<std::string> args, const Env& changes = {}) {
    Env env = {{"DBUS_SESSION_BUS_ADDRESS", shell.session_bus()},
               {"WAYLAND_DISPLAY", shell.wayland_socket()},
               {"DISPLAY", shell.x11_display()},
               {"XAUTHORITY", shell.xauthority()},
               {"XDG_SESSION_TYPE", "wayland"},
               {"XDG_CURRENT_DESKTOP", "GNOME"}};
    for (const auto& [name, value] : changes) env[name] = value;
    return agent.start(std::move(args), env);
}

std::vector<std::pair<std::string, std::string>> windows_sent(const fakes::RecordingServer& server) {
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& request : server.requests()) {
        if (request.target.find("kv-watcher-window_") == std::string::npos ||
            request.target.find("/heartbeat?") == std::string::npos) {
            continue;
        }
        const auto data = json::parse(request.body).at("data");
        sent.emplace_back(data.at("app"), data.at("title"));
    }
    return sent;
}

bool wait_for_heartbeat(const fakes::RecordingServer& server, const std::string& app, const std::string& title) {
    return test_support::wait_until(
        [&] {
            const auto sent = windows_sent(server);
            return !sent.empty() && sent.back() == std::pair{app, title};
        },
        20s);
}

TEST(RealGnomeShell, TheExtensionReportsWaylandAndXwaylandWindowsToTheAgent) {
    SKIP_WITHOUT_GNOME_SHELL();
    GnomeShell shell(ours_enabled());
    ASSERT_TRUE(wait_for_reply(shell, [](const std::string& r) { return r == "{}"; })) << shell.log();

    fakes::RecordingServer server;
    agent_test::Agent agent;
    auto process = start_agent(agent, shell, {"--port", std::to_string(server.port()), "-vvv"});
    ASSERT_TRUE(process->wait_for_output("Selected watcher: Gnome window (extension)", 30s)) << process->out();
    ASSERT_TRUE(wait_for_heartbeat(server, "", "")) << process->out();  // nothing has the focus yet

    {
        TestWindow wayland(shell, Backend::Wayland, "org.plovik.WaylandTest", "Wayland window");
        const auto first = wait_for_window(shell, "org.plovik.WaylandTest", "Wayland window");
        EXPECT_EQ(first.value("client", ""), "wayland") << first;
        EXPECT_EQ(first.value("pid", 0), wayland.pid()) << first;
        EXPECT_EQ(first.value("wm_class_instance", ""), "org.plovik.WaylandTest") << first;
        EXPECT_TRUE(wait_for_heartbeat(server, "org.plovik.WaylandTest", "Wayland window")) << process->out();

        const std::string renamed = "say \"hi\"\\ \xc3\xbc \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\tnext";
        wayland.set_title(renamed);
        wait_for_window(shell, "org.plovik.WaylandTest", renamed);
        EXPECT_TRUE(wait_for_heartbeat(server, "org.plovik.WaylandTest", renamed)) << process->out();

        TestWindow x11(shell, Backend::X11, "org.plovik.X11Test", "X11 window");
        const auto second = wait_for_window(shell, "org.plovik.X11Test", "X11 window");
        EXPECT_EQ(second.value("client", ""), "x11") << second;
        EXPECT_EQ(second.value("pid", 0), x11.pid()) << second;
        EXPECT_TRUE(wait_for_heartbeat(server, "org.plovik.X11Test", "X11 window")) << process->out();
        x11.set_title("X11 window, renamed");
        EXPECT_TRUE(wait_for_heartbeat(server, "org.plovik.X11Test", "X11 window, renamed")) << process->out();

        // The keyboard takes the focus back to the Wayland window.
        shell.alt_tab();
        wait_for_window(shell, "org.plovik.WaylandTest", renamed);
        EXPECT_TRUE(wait_for_heartbeat(server, "org.plovik.WaylandTest", renamed)) << process->out();
    }
    // Both closed: nothing has the focus.
    EXPECT_TRUE(wait_for_reply(shell, [](const std::string& r) { return r == "{}"; }));
    EXPECT_TRUE(wait_for_heartbeat(server, "", "")) << process->out();
    EXPECT_EQ(process->out().find("Error on active window iteration"), std::string::npos) << process->out();
}

TEST(RealGnomeShell, DisablingAndEnablingUnderARunningAgent) {
    SKIP_WITHOUT_GNOME_SHELL();
    GnomeShell shell(ours_enabled());
    TestWindow window(shell, Backend::Wayland, "org.plovik.Editor", "notes.txt");
    wait_for_window(shell, "org.plovik.Editor", "notes.txt");

    fakes::RecordingServer server;
    agent_test::Agent agent;
    auto process = start_agent(agent, shell, {"--port", std::to_string(server.port()), "-vvvv"});
    ASSERT_TRUE(wait_for_heartbeat(server, "org.plovik.Editor", "notes.txt")) << process->out();

    std::string out;
    ASSERT_EQ(shell.gnome_extensions({"disable", kUuid}, &out), 0) << out;
    ASSERT_TRUE(process->wait_for_output("stopped answering", 20s)) << process->out();
    const auto during = windows_sent(server).size();
    // Two more readings that find the object gone send nothing.
    const auto stopped = [&] { return occurrences(process->out(), "The extension seems to have stopped"); };
    const auto seen = stopped();
    ASSERT_TRUE(test_support::wait_until([&] { return stopped() >= seen + 2; }, 20s)) << process->out();
    EXPECT_EQ(windows_sent(server).size(), during);
    EXPECT_NE(get_or_error(shell).find(kMissing), std::string::npos);

    window.set_title("notes.txt, edited");
    ASSERT_EQ(shell.gnome_extensions({"enable", kUuid}, &out), 0) << out;
    ASSERT_TRUE(process->wait_for_output("answers again", 20s)) << process->out();
    EXPECT_TRUE(wait_for_heartbeat(server, "org.plovik.Editor", "notes.txt, edited")) << process->out();
    EXPECT_EQ(occurrences(process->out(), "stopped answering"), 1u) << process->out();

    // Ten more cycles: each enable serves the object, each disable removes it.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(shell.gnome_extensions({"disable", kUuid}, &out), 0) << out;
        EXPECT_TRUE(wait_for_reply(shell, [](const std::string& r) { return r.find(kMissing) != std::string::npos; }))
            << "cycle " << i;
        ASSERT_EQ(shell.gnome_extensions({"enable", kUuid}, &out), 0) << out;
        EXPECT_TRUE(wait_for_reply(shell, [](const std::string& r) { return r.starts_with("{\""); })) << "cycle " << i;
    }
    wait_for_window(shell, "org.plovik.Editor", "notes.txt, edited");
    ASSERT_EQ(shell.gnome_extensions({"info", kUuid}, &out), 0);
    EXPECT_NE(out.find("State: ENABLED"), std::string::npos) << out;
    EXPECT_EQ(shell.log().find(kUuid), std::string::npos) << shell.log();  // no error, no warning
}

TEST(RealGnomeShell, ASecondCopyOnTheSamePathLogsOnceAndStaysInactive) {
    SKIP_WITHOUT_GNOME_SHELL();
    // The same extension under another uuid stands in for another extension
    // that serves the path.
    test_support::TempDir dir;
    const std::string copy_uuid = "focused-window-copy@plovik.test";
    const auto copy = dir.path() / copy_uuid;
    fs::copy(GNOME_EXTENSION_BUILD_DIR, copy, fs::copy_options::recursive);
    auto metadata = json::parse(test_support::read_file(copy / "metadata.json"));
    metadata["uuid"] = copy_uuid;
    test_support::write_file(copy / "metadata.json", metadata.dump());

    GnomeShell shell({.extensions = {GNOME_EXTENSION_BUILD_DIR, copy}, .enabled = {kUuid, copy_uuid}});
    TestWindow window(shell, Backend::Wayland, "org.plovik.Editor", "notes.txt");
    wait_for_window(shell, "org.plovik.Editor", "notes.txt");

    // Whichever the shell loaded second found the path taken.
    ASSERT_TRUE(test_support::wait_until([&] { return shell.log().find("not serving") != std::string::npos; }))
        << shell.log();
    const auto log = shell.log();
    EXPECT_EQ(occurrences(log, "not serving /org/gnome/shell/extensions/FocusedWindow"), 1u) << log;
    const bool copy_inactive = log.find(copy_uuid + ": not serving") != std::string::npos;
    const std::string inactive = copy_inactive ? copy_uuid : kUuid;
    const std::string active = copy_inactive ? kUuid : copy_uuid;
    std::string out;
    for (const auto& uuid : {active, inactive}) {
        ASSERT_EQ(shell.gnome_extensions({"info", uuid}, &out), 0);
        EXPECT_NE(out.find("State: ENABLED"), std::string::npos) << out;  // neither threw
    }
    EXPECT_EQ(occurrences(log, "Extension " + inactive), 0u) << log;

    // Disabling the inactive one leaves the other's object alone.
    ASSERT_EQ(shell.gnome_extensions({"disable", inactive}, &out), 0) << out;
    wait_for_window(shell, "org.plovik.Editor", "notes.txt");
    ASSERT_EQ(shell.gnome_extensions({"disable", active}, &out), 0) << out;
    EXPECT_TRUE(wait_for_reply(shell, [](const std::string& r) { return r.find(kMissing) != std::string::npos; }));
}

TEST(RealGnomeShell, TheAgentNamesTheEnableCommandUntilTheExtensionRuns) {
    SKIP_WITHOUT_GNOME_SHELL();
    GnomeShell shell({.extensions = {GNOME_EXTENSION_BUILD_DIR}, .enabled = {}});
    agent_test::Agent agent;
    auto listing = start_agent(agent, shell, {"--list-watchers"});
    listing->wait(60s);
    const std::string reason = "GNOME Shell runs, but its focused-window extension " + kUuid +
                               " is not installed, not enabled or not loaded yet: enable it with `gnome-extensions "
                               "enable " +
                               kUuid + "`";
    EXPECT_NE(listing->out().find("    Gnome window (extension): " + reason), std::string::npos) << listing->out();

    // Run for real, the window task finds nothing and says why, while the idle
    // task goes on (outside a GNOME session by name, so without the shell's
    // three chances).
    auto run = start_agent(agent, shell, {"--no-server"}, {{"XDG_CURRENT_DESKTOP", std::nullopt}});
    EXPECT_TRUE(run->wait_for_output("No active window watcher can run in this session: ", 60s)) << run->out();
    run->signal(SIGTERM);
    ASSERT_EQ(run->wait(60s), 0) << run->out();
    EXPECT_NE(run->out().find("\"Gnome window (extension)\": " + reason), std::string::npos) << run->out();
    // Xwayland answers on DISPLAY, but it sees only X11 programs' windows.
    EXPECT_NE(run->out().find("\"X11 window\": this is a Wayland session, where the X server sees only Xwayland "
                              "windows"),
              std::string::npos)
        << run->out();

    // The command it names, then the back end runs.
    std::string out;
    ASSERT_EQ(shell.gnome_extensions({"enable", kUuid}, &out), 0) << out;
    ASSERT_TRUE(wait_for_reply(shell, [](const std::string& r) { return r == "{}"; }));
    auto again = start_agent(agent, shell, {"--list-watchers"});
    again->wait(60s);
    EXPECT_NE(again->out().find("  * Gnome window (extension): ok\n"), std::string::npos) << again->out();
}

TEST(GnomeExtensionInstall, InstallsTheFlavourForTheShellFoundAtBuildTime) {
    test_support::TempDir prefix;
    test_support::Process install({.argv = {"cmake", "--install", PLOVIK_BUILD_DIR, "--prefix", prefix.path().string()},
                                   .env = {{"DESTDIR", std::nullopt}},
                                   .clear_env = false,
                                   .cwd = std::nullopt});
    ASSERT_EQ(install.wait(60s), 0) << install.out() << install.err();
    const auto installed = prefix.path() / "share/gnome-shell/extensions" / kUuid;
    for (const auto* name : {"extension.js", "metadata.json", "focusedWindow.js"}) {
        EXPECT_EQ(test_support::read_file(installed / name),
                  test_support::read_file(fs::path(GNOME_EXTENSION_BUILD_DIR) / name))
            << name;
    }
    if (!GnomeShell::available()) return;  // the flavour then is the newer one by choice
    test_support::Process version({.argv = {"gnome-shell", "--version"}, .env = {}, .clear_env = false, .cwd = {}});
    ASSERT_EQ(version.wait(30s), 0);
    std::smatch match;
    const auto text = version.out();
    ASSERT_TRUE(std::regex_search(text, match, std::regex("GNOME Shell ([0-9]+)"))) << text;
    const auto metadata = json::parse(test_support::read_file(installed / "metadata.json"));
    EXPECT_NE(std::find(metadata["shell-version"].begin(), metadata["shell-version"].end(), match[1].str()),
              metadata["shell-version"].end())
        << metadata << " for " << text;
}

TEST(GnomeExtensionInstall, TheDebianPackageHoldsTheExtension) {
    test_support::TempDir out;
    test_support::Process cpack(
        {.argv = {"cpack", "--config", std::string(PLOVIK_BUILD_DIR) + "/CPackConfig.cmake", "-G", "DEB", "-B",
                  out.path().string()},
         .env = {},
         .clear_env = false,
         .cwd = out.path()});
    ASSERT_EQ(cpack.wait(120s), 0) << cpack.out() << cpack.err();
    std::optional<fs::path> deb;
    for (const auto& entry : fs::directory_iterator(out.path())) {
        if (entry.path().extension() == ".deb") deb = entry.path();
    }
    ASSERT_TRUE(deb) << cpack.out();
    test_support::Process contents({.argv = {"dpkg", "-c", deb->string()}, .env = {}, .clear_env = false, .cwd = {}});
    ASSERT_EQ(contents.wait(30s), 0) << contents.err();
    for (const auto* name : {"extension.js", "metadata.json", "focusedWindow.js"}) {
        EXPECT_NE(contents.out().find("/share/gnome-shell/extensions/" + kUuid + "/" + name + "\n"), std::string::npos)
            << name << "\n" << contents.out();
    }
}

}  // namespace
}  // namespace gnome_shell_test
