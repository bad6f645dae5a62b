#include <functional>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/session_bus.h"
#include "watchers/src/watchers/gnome_wayland.h"
#include "watchers/src/watchers/display_link.h"
#include "watchers/src/watchers/gnome_window.h"

namespace gnome_tests {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::heartbeats;
using test_support::reporting_to;
using test_support::ScriptedService;
using test_support::silent;

using watchers::gnome_window::parse_window_data;
using watchers::gnome_window::WindowData;
using watchers::gnome_window::WindowWatcher;
using Level = spdlog::level::level_enum;

constexpr const char* kWrongJson = "DBus interface org.gnome.shell.extensions.FocusedWindow returned wrong JSON: ";
constexpr const char* kMissingObject = "Object does not exist at path";

TEST(GnomeWindowJson, ReadsOneObjectWithTwoTextFields) {
    struct Case {
        const char* json;
        std::optional<WindowData> data;  // nullopt: an error containing `error`
        const char* error = "";
    };
    const Case cases[] = {
        {R"({"title":"Inbox","wm_class":"mail"})", WindowData{"Inbox", "mail"}},
        {" {\"wm_class\":\"c\",\"pid\":7,\"title\":\"say \\\"hi\\\"\\nnext \\u00fc \xe6\x97\xa5\",\"x\":{\"title\":1,\"title\":2}} \n",
         WindowData{"say \"hi\"\nnext \xc3\xbc \xe6\x97\xa5", "c"}},
        {R"({"wm_class":"mail"})", std::nullopt, "missing field `title`"},
        {R"({"title":"Inbox"})", std::nullopt, "missing field `wm_class`"},
        {"{ }", std::nullopt, "missing field `title`"},
        {R"({"title":3,"wm_class":"mail"})", std::nullopt, "`title`: number, expected a string"},
        {R"({"title":"Inbox","wm_class":null})", std::nullopt, "`wm_class`: null, expected a string"},
        {R"({"title":"a","wm_class":"mail","title":"b"})", std::nullopt, "duplicate field `title`"},
        {R"({"title":"Inbox","wm_class":"mail"} x)", std::nullopt, "parse error"},
        {R"({"title":"Inbox","wm_class":"mail"}{})", std::nullopt, "parse error"},
        {R"(["Inbox","mail"])", std::nullopt, "invalid type: array, expected an object"},
        {"", std::nullopt, "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto result = parse_window_data(c.json);
        if (c.data) {
            ASSERT_TRUE(result.has_value()) << result.error().full_text();
            EXPECT_EQ(*result, *c.data);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_NE(result.error().full_text().find(c.error), std::string::npos) << result.error().full_text();
        }
    }
}

class GnomeWindow : public test_support::SessionBusFixture {
protected:
    std::string start_shell(const std::string& script, std::optional<std::string> reply_type = std::nullopt) {
        shell.emplace(FAKE_GNOME_SHELL, bus_address(), script, std::move(reply_type));
        return script;
    }
    // The shell answering the script, and a watcher reporting to the recording server.
    void start_reporting(const std::string& script) {
        start_shell(script);
        client = make_client(reporting_to(server));
        watcher = create<WindowWatcher>(client);
        ASSERT_TRUE(watcher);
    }

    std::optional<ScriptedService> shell;
    fakes::RecordingServer server;
    std::shared_ptr<watchers::ReportClient> client;
    std::unique_ptr<WindowWatcher> watcher;
    test_support::LogCapture logs{{"watchers::watchers", "watchers::watchers::gnome_window",
                                   "watchers::watchers::gnome_idle", "watchers::watchers::gnome_wayland",
                                   "watchers::watchers::dbus_connection", "watchers::report_client"}};
};

TEST_F(GnomeWindow, EveryReplyOfTheExtensionIsDecoded) {
    start_shell("s {}");
    watcher = create<WindowWatcher>(make_client(silent()));
    ASSERT_TRUE(watcher);
    struct Case {
        std::string script;
        std::optional<WindowData> data;  // nullopt: the error below
        std::string message = "";
        std::string full_text = "";
    };
    const Case cases[] = {
        {R"(s {"title":"Inbox","wm_class":"mail","focused":true})", WindowData{"Inbox", "mail"}},
        {"s {}", WindowData{}},
        {"error org.gnome.Shell.Extensions.FocusedWindow.Error No window in focus", WindowData{}},
        {"s { }", std::nullopt, std::string(kWrongJson) + "{ }", std::string(kWrongJson) + "{ }: missing field `title`"},
        {R"(s {"title":"Inbox"})", std::nullopt, std::string(kWrongJson) + R"({"title":"Inbox"})"},
        {"error org.freedesktop.DBus.Error.Failed The shell is busy", std::nullopt, "The shell is busy"},
        {"missing", std::nullopt,
         "Object does not exist at path \xe2\x80\x9c/org/gnome/shell/extensions/FocusedWindow\xe2\x80\x9d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        shell->script(c.script);
        const auto result = run(watcher->get_window_data());
        if (c.data) {
            ASSERT_TRUE(result.has_value()) << result.error().full_text();
            EXPECT_EQ(*result, *c.data);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), c.message);
            if (!c.full_text.empty()) {
                EXPECT_EQ(result.error().full_text(), c.full_text);
            }
        }
    }
    // A D-Bus error keeps its name for the debug report.
    shell->script("error org.freedesktop.DBus.Error.Failed The shell is busy");
    const auto failed = run(watcher->get_window_data());
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().debug_report().find("org.freedesktop.DBus.Error.Failed"), std::string::npos);
}

TEST_F(GnomeWindow, CreationFailsWithoutAWorkingExtension) {
    struct Case {
        std::string script;
        std::optional<std::string> reply_type;
        std::string message;
    };
    const Case cases[] = {
        // The shell answers without the extension: the reason says how to enable it.
        {"missing", std::nullopt, "extension focused-window@plovik is not installed, not enabled or not loaded yet: "
                                  "enable it with `gnome-extensions enable focused-window@plovik`"},
        {"s {\"title\":1}", std::nullopt, kWrongJson},
        {"i 42", "i", "DBus interface cannot be parsed as string"},
    };
    client = make_client(silent());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        start_shell(c.script, c.reply_type);
        const auto result = run(WindowWatcher::create(client));
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().message().find(c.message), std::string::npos) << result.error().full_text();
        if (c.script == "missing") {
            EXPECT_NE(result.error().full_text().find(kMissingObject), std::string::npos) << result.error().full_text();
        } else {
            EXPECT_EQ(result.error().full_text().find("gnome-extensions"), std::string::npos);
        }
        shell.reset();
    }
    // No shell at all (nothing to enable an extension in), then no bus at all.
    const auto no_shell = run(WindowWatcher::create(client));
    ASSERT_FALSE(no_shell.has_value());
    EXPECT_EQ(no_shell.error().full_text().find("gnome-extensions"), std::string::npos) << no_shell.error().full_text();
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    const auto no_bus = run(WindowWatcher::create(client));
    ASSERT_FALSE(no_bus.has_value());
    EXPECT_EQ(no_bus.error().message(), "Failed to connect to the session bus");
}

TEST_F(GnomeWindow, CreationRetriesOnlyInAGnomeWaylandSession) {
    start_shell("missing");
    watchers::gnome_wayland::attempt_delay = 50ms;
    client = make_client(silent());
    struct Case {
        const char* session_type;
        const char* desktop;
        std::size_t attempts;
    };
    const Case cases[] = {{"wayland", "ubuntu:GNOME", 3}, {"x11", "GNOME", 1}, {"wayland", "KDE", 1}};
    std::size_t calls_before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.session_type) + " " + c.desktop);
        env.set("WAYLAND_DISPLAY", "wayland-0");
        env.set("XDG_SESSION_TYPE", c.session_type);
        env.set("XDG_CURRENT_DESKTOP", c.desktop);
        const std::size_t lines_before = logs.count(Level::debug, "Failed to load Gnome Wayland watcher: ");
        const auto result = run(WindowWatcher::create(client));
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().full_text().find(kMissingObject), std::string::npos);
        EXPECT_EQ(shell->calls() - calls_before, c.attempts);
        EXPECT_EQ(logs.count(Level::debug, "Failed to load Gnome Wayland watcher: ") - lines_before,
                  c.attempts == 3 ? 3u : 0u);
        calls_before = shell->calls();
    }
}

TEST_F(GnomeWindow, ReportsEveryIterationAndLogsOnlyChanges) {
    ASSERT_NO_FATAL_FAILURE(start_reporting("s {}"));
    const std::string title = "say \"hi\"\nnext \xc3\xbc";  // as it must reach the server
    const std::vector<std::string> scripts = {
        R"(s {"title":"say \"hi\"\nnext \u00fc","wm_class":"mail"})",
        R"(s {"title":"say \"hi\"\nnext \u00fc","wm_class":"mail"})",
        R"(s {"title":"Drafts","wm_class":"mail"})",
        "error org.gnome.Shell.Extensions.FocusedWindow.Error No window in focus",
    };
    for (const auto& script : scripts) {
        shell->script(script);
        const auto status = run(watcher->run_iteration(client));
        ASSERT_TRUE(status.has_value()) << status.error().full_text();
    }
    const auto sent = heartbeats(server);
    ASSERT_EQ(sent.size(), scripts.size());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"mail", title}, {"mail", title}, {"mail", "Drafts"}, {"", ""}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sent[i]["data"], (nlohmann::json{{"app", expected[i].first}, {"title", expected[i].second}}));
    }
    std::vector<std::string> changes;
    for (const auto& line : logs.records()) {
        if (line.level == Level::debug && line.text.starts_with("Changed window")) changes.push_back(line.text);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"Changed window app_id=\"mail\", title=\"" + title + "\"",
                                                 "Changed window app_id=\"mail\", title=\"Drafts\"",
                                                 "Changed window app_id=\"\", title=\"\""}));
}

TEST_F(GnomeWindow, BadRepliesFailTheIterationAndTheNextOneReports) {
    ASSERT_NO_FATAL_FAILURE(start_reporting("s {}"));
    shell->script(R"(s {"title":"x","wm_class":"y"} trailing)");
    const auto failed = run(watcher->run_iteration(client));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), std::string(kWrongJson) + R"({"title":"x","wm_class":"y"} trailing)");
    EXPECT_TRUE(heartbeats(server).empty());

    shell->script(R"(s {"title":"x","wm_class":"y"})");
    ASSERT_TRUE(run(watcher->run_iteration(client)).has_value());
    ASSERT_EQ(heartbeats(server).size(), 1u);
}

TEST_F(GnomeWindow, AnExtensionThatStopsIsAnnouncedOnceAndSoIsItsReturn) {
    ASSERT_NO_FATAL_FAILURE(start_reporting(R"(s {"title":"Inbox","wm_class":"mail"})"));
    const auto iterate = [&](int times) {
        for (int i = 0; i < times; ++i) {
            const auto status = run(watcher->run_iteration(client));
            ASSERT_TRUE(status.has_value()) << status.error().full_text();
        }
    };
    const auto stopped = [&] { return logs.count(Level::err, "no window is reported until it answers again"); };
    const auto back = [&] { return logs.count(Level::info, "answers again"); };

    iterate(1);
    shell->script("missing");
    iterate(3);
    EXPECT_EQ(heartbeats(server).size(), 1u);  // nothing while it is gone
    EXPECT_EQ(logs.count(Level::trace, "The extension seems to have stopped"), 3u);
    EXPECT_EQ(stopped(), 1u);
    EXPECT_EQ(back(), 0u);

    shell->script(R"(s {"title":"Inbox","wm_class":"mail"})");
    iterate(2);
    EXPECT_EQ(heartbeats(server).size(), 3u);
    EXPECT_EQ(stopped(), 1u);
    EXPECT_EQ(back(), 1u);

    shell->script("missing");  // a second loss is announced again
    iterate(2);
    EXPECT_EQ(stopped(), 2u);
    EXPECT_EQ(back(), 1u);
}

TEST_F(GnomeWindow, AShellThatLeavesTheBusIsAnnouncedOnceAndSoIsItsReturn) {
    ASSERT_NO_FATAL_FAILURE(start_reporting(R"(s {"title":"Inbox","wm_class":"mail"})"));
    const auto gone = [&] { return logs.count(Level::err, "GNOME Shell is not on the session bus"); };
    const auto back = [&] { return logs.count(Level::info, "GNOME Shell is on the session bus again"); };
    // Until the bus has seen the shell go, a call may still find it.
    const auto iterate_until = [&](const std::function<bool()>& condition) {
        return test_support::wait_until([&] {
            (void)run(watcher->run_iteration(client));
            return condition();
        });
    };
    ASSERT_TRUE(run(watcher->run_iteration(client)).has_value());
    ASSERT_EQ(heartbeats(server).size(), 1u);

    shell.reset();
    ASSERT_TRUE(iterate_until([&] { return gone() > 0; }));
    for (int i = 0; i < 3; ++i) {
        const auto status = run(watcher->run_iteration(client));
        ASSERT_TRUE(status.has_value()) << status.error().full_text();
    }
    EXPECT_EQ(heartbeats(server).size(), 1u);  // the last window is not reported as current
    EXPECT_EQ(gone(), 1u);
    EXPECT_EQ(back(), 0u);
    // The shell is the display server: for the session's end, it is gone.
    EXPECT_EQ(watcher->link()->mark(), watchers::display_link::Link::Mark::Down);

    start_shell(R"(s {"title":"Calendar","wm_class":"cal"})");
    ASSERT_TRUE(iterate_until([&] { return back() > 0; }));
    const auto sent = heartbeats(server);
    EXPECT_EQ(sent.back().at("data").at("title"), "Calendar");
    EXPECT_EQ(gone(), 1u);
    EXPECT_EQ(back(), 1u);
    EXPECT_EQ(watcher->link()->mark(), watchers::display_link::Link::Mark::Up);
}

TEST_F(GnomeWindow, TheBusGoingAwayFailsIterationsWithoutEndingAnything) {
    start_shell(R"(s {"title":"Inbox","wm_class":"mail"})");
    client = make_client(silent());
    watcher = create<WindowWatcher>(client);
    ASSERT_TRUE(watcher);
    stop_bus();
    for (int i = 0; i < 3; ++i) {
        const auto status = run(watcher->run_iteration(client));
        EXPECT_FALSE(status.has_value());
    }
    EXPECT_EQ(logs.count(Level::err, "The D-Bus connection was lost"), 1u);
}

}  // namespace
}  // namespace gnome_tests
