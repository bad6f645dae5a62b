// The KWin window watcher against a fake KWin on a private session bus.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "tests/agent/agent.h"
#include "tests/kwin/expected_script.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/reporting.h"
#include "tests/support/session_bus.h"
#include "tests/support/support.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers/kwin_window.h"

namespace {

namespace asio = boost::asio;
namespace kwin = watchers::kwin_window;
using namespace std::chrono_literals;
using Window = std::vector<std::string>;  // caption, resource class, resource name

constexpr const char* kDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// A fake KWin on the fixture's private bus, a connection of the test's own
// to set it up and to forge calls with, and a server that records reports.
// Its pieces are public so that the cases of a table can reach them.
class KWinWatcherTest : public test_support::SessionBusFixture {
public:
    using SessionBusFixture::env;

    void SetUp() override {
        start_kwin();
        test_bus_ = sdbus::createSessionBusConnectionWithAddress(bus_address());
        std::filesystem::create_directory(tmp());
        agent_tmpdir = tmp();
        env.set("WAYLAND_DISPLAY", "wayland-kwin-test");
        env.set("KDE_SESSION_VERSION", std::nullopt);
    }

    // Each change makes a method answer with another signature: "isScriptLoaded=s".
    void start_kwin(const std::vector<std::string>& reply_changes = {}) {
        test_support::Process::Options options;
        options.argv = {FAKE_KWIN, bus_address()};
        options.argv.insert(options.argv.end(), reply_changes.begin(), reply_changes.end());
        kwin_.emplace(std::move(options));
        ASSERT_TRUE(kwin_->wait_for_output("ready")) << kwin_->err();
    }

    void stop_kwin() {
        kwin_->signal(SIGKILL);
        kwin_->wait();
    }

    std::filesystem::path tmp() const { return dir_.path() / "tmp"; }

    static std::vector<std::string> entries(const std::filesystem::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().string());
        return names;
    }

    void fail(const std::string& method) { configure("SetFailure", method, true); }

    void restart_kwin(const std::vector<std::string>& reply_changes) {
        stop_kwin();
        start_kwin(reply_changes);
    }

    std::unique_ptr<sdbus::IProxy> control() { return sdbus::createProxy(*test_bus_, "org.kde.KWin", "/Control"); }

    template <class... Args>
    void configure(const std::string& method, const Args&... args) {
        control()->callMethod(method).onInterface("org.plovik.test.FakeKWin").withArguments(args...);
    }

    template <class T, class... Args>
    T ask(const std::string& method, const Args&... args) {
        T value;
        control()
            ->callMethod(method)
            .onInterface("org.plovik.test.FakeKWin")
            .withArguments(args...)
            .storeResultsTo(value);
        return value;
    }

    std::vector<std::string> calls() { return ask<std::vector<std::string>>("Calls"); }
    // The method names alone.
    std::vector<std::string> call_names() {
        std::vector<std::string> names;
        for (const auto& call : calls()) names.push_back(call.substr(0, call.find(' ')));
        return names;
    }
    std::map<std::string, std::string> facts() { return ask<std::map<std::string, std::string>>("Facts"); }

    // A call from the test's own connection, which does not own KWin's name.
    std::string forged_notify(const Window& window) {
        auto proxy = sdbus::createProxy(*test_bus_, "com._q7x9.Plovik", "/com/_q7x9/Plovik");
        try {
            proxy->callMethod("NotifyActiveWindow")
                .onInterface("com._q7x9.Plovik")
                .withArguments(window[0], window[1], window[2]);
            return "";
        } catch (const sdbus::Error& e) {
            return e.getName();
        }
    }

    // The unique name that owns the callback name, "" when nobody does.
    std::string callback_owner() {
        std::string owner;
        try {
            sdbus::createProxy(*test_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus")
                ->callMethod("GetNameOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(std::string("com._q7x9.Plovik"))
                .storeResultsTo(owner);
        } catch (const sdbus::Error&) {
        }
        return owner;
    }

    std::shared_ptr<watchers::ReportClient> report_client() { return make_client(test_support::reporting_to(server_)); }

    // The agent's temporary directory is its own, apart from that of the
    // processes the test starts.
    plovik::Result<std::unique_ptr<kwin::WindowWatcher>> create_watcher(
        std::shared_ptr<watchers::ReportClient> client) {
        test_support::ScopedEnv scoped;
        scoped.set("TMPDIR", agent_tmpdir.string());
        return run(kwin::WindowWatcher::create(std::move(client)));
    }

    // The data of every window heartbeat so far.
    std::vector<nlohmann::json> reported() const {
        std::vector<nlohmann::json> data;
        for (const auto& heartbeat : test_support::heartbeats(server_)) data.push_back(heartbeat.at("data"));
        return data;
    }

    static nlohmann::json heartbeat_data(const std::string& app, const std::string& title) {
        return nlohmann::json{{"app", app}, {"title", title}};
    }

    // Runs iterations until the condition holds; false after the deadline.
    bool drive_iterations(kwin::WindowWatcher& watcher, std::shared_ptr<watchers::ReportClient> client,
                          const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            auto status = run(watcher.run_iteration(client));
            if (!status) ADD_FAILURE() << status.error().full_text();
            std::this_thread::sleep_for(5ms);  // the poll interval: KWin's coming and going is on other threads
        }
        return true;
    }

    test_support::LogCapture kwin_logs{"watchers::watchers::kwin_window"};
    std::filesystem::path agent_tmpdir;
    test_support::TempDir dir_;
    std::optional<test_support::Process> kwin_;
    std::unique_ptr<sdbus::IConnection> test_bus_;
    fakes::RecordingServer server_;
};

TEST_F(KWinWatcherTest, loads_the_script_privately_after_the_callback_name_and_reports_the_first_window) {
    const Window first = {"Ünïcødé \"quoted\" 'x'\nsecond line", "org.kde.kate", "kate"};
    configure("SetActiveWindow", first[0], first[1], first[2]);
    auto client = report_client();
    auto watcher = create_watcher(client);
    ASSERT_TRUE(watcher) << watcher.error().full_text();

    const auto seen = calls();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "isScriptLoaded plovik_agent");
    const std::string prefix = "loadScript " + tmp().string() + "/plovik-kwin-";
    EXPECT_TRUE(seen[1].starts_with(prefix) && seen[1].ends_with("/kwin_window.js plovik_agent")) << seen[1];
    EXPECT_EQ(seen[2], "supportInformation");
    EXPECT_EQ(seen[3], "run /0");
    EXPECT_EQ(seen[4], "isScriptLoaded plovik_agent");

    auto kwin_saw = facts();
    EXPECT_EQ(kwin_saw["file_mode"], "600");
    EXPECT_EQ(kwin_saw["dir_mode"], "700");
    EXPECT_EQ(kwin_saw["file_is_link"], "no");
    EXPECT_EQ(kwin_saw["script"], kwin_test::kExpectedScript);
    EXPECT_EQ(kwin_saw["callback_owned"], "yes");
    EXPECT_EQ(kwin_saw["initial_report"], "");
    EXPECT_TRUE(entries(tmp()).empty());

    // Reported without any activation, unchanged, and again on every iteration.
    for (int i = 0; i < 2; ++i) {
        auto status = run((*watcher)->run_iteration(client));
        ASSERT_TRUE(status) << status.error().full_text();
    }
    EXPECT_EQ(reported(), std::vector<nlohmann::json>(2, heartbeat_data(first[1], first[0])));
    EXPECT_EQ(kwin_logs.count(spdlog::level::debug,
                              "Active window class: \"org.kde.kate\", name: \"kate\", caption: \"" + first[0] + "\""),
              1u);

    // Released while the main loop is not running.
    watcher->reset();
    EXPECT_EQ(calls().back(), "unloadScript plovik_agent");
}

struct StartCase {
    std::string name;
    bool leftover;
    std::optional<std::string> wayland_display;
    std::optional<std::string> session_type;
    bool starts;
    std::vector<std::string> calls;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartSequence : public KWinWatcherTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartSequence, probes_unloads_a_leftover_and_leaves_x11_sessions_alone) {
    const auto& c = GetParam();
    configure("SetLoaded", c.leftover);
    env.set("WAYLAND_DISPLAY", c.wayland_display);
    env.set("XDG_SESSION_TYPE", c.session_type);
    auto watcher = create_watcher(nullptr);
    if (c.starts) {
        EXPECT_TRUE(watcher) << watcher.error().full_text();
    } else {
        ASSERT_FALSE(watcher);
        EXPECT_EQ(watcher.error().message(), "X11 should be tried instead");
        EXPECT_EQ(callback_owner(), "");
    }
    EXPECT_EQ(call_names(), c.calls);
}

// The calls that register and run the script, between those a case names.
const std::vector<std::string> kRegistersAndRuns = {"loadScript", "supportInformation", "run"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<std::string> loads_after(std::vector<std::string> first) {
    return joined({first, kRegistersAndRuns, {"isScriptLoaded"}});
}

INSTANTIATE_TEST_SUITE_P(
    KWin, StartSequence,
    ::testing::Values(
        StartCase{"x11_session", false, std::nullopt, "x11", false, {"isScriptLoaded"}},
        StartCase{"x11_session_after_leftover", true, std::nullopt, "x11", false, {"isScriptLoaded", "unloadScript"}},
        StartCase{"leftover_on_wayland", true, "wayland-0", "x11", true,
                  loads_after({"isScriptLoaded", "unloadScript"})},
        StartCase{"empty_wayland_display_counts", false, "", "x11", true, loads_after({"isScriptLoaded"})},
        StartCase{"session_type_is_exact", false, std::nullopt, "X11", true, loads_after({"isScriptLoaded"})},
        StartCase{"nothing_set", false, std::nullopt, std::nullopt, true, loads_after({"isScriptLoaded"})}),
    [](const auto& info) { return info.param.name; });

struct FailureCase {
    std::string name;
    std::function<void(KWinWatcherTest&)> setup;
    std::string error;                              // the start of the error's message
    std::optional<std::vector<std::string>> calls;  // when KWin is there to ask
    bool in_use = false;                            // a running agent holds KWin
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartFailure : public KWinWatcherTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailure, fails_cleanly_and_unloads_what_kwin_holds) {
    const auto& c = GetParam();
    c.setup(*this);
    auto watcher = create_watcher(nullptr);
    ASSERT_FALSE(watcher);
    EXPECT_TRUE(watcher.error().message().starts_with(c.error)) << watcher.error().full_text();
    EXPECT_EQ(watcher.error().debug_form() == watchers::kInUseByAgent, c.in_use);
    if (std::filesystem::exists(agent_tmpdir)) {
        EXPECT_TRUE(entries(agent_tmpdir).empty());
    }
    if (c.calls) {
        EXPECT_EQ(call_names(), *c.calls);
        // The callback service goes with the failed start.
        EXPECT_TRUE(test_support::wait_until([&] {
            const auto owner = callback_owner();
            return owner.empty() || owner == test_bus_->getUniqueName();
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    KWin, StartFailure,
    ::testing::Values(
        FailureCase{"no_session_bus",
                    [](KWinWatcherTest& t) {
                        t.env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (t.tmp() / "none").string());
                    },
                    "Failed to connect to the session bus", std::nullopt},
        FailureCase{"kwin_not_on_bus", [](KWinWatcherTest& t) { t.stop_kwin(); },
                    "Name \"org.kde.KWin\" does not exist", std::nullopt},
        FailureCase{"probe_fails", [](KWinWatcherTest& t) { t.fail("isScriptLoaded"); },
                    "isScriptLoaded failed on request", std::vector<std::string>{"isScriptLoaded"}},
        FailureCase{"probe_answers_another_type", [](KWinWatcherTest& t) { t.restart_kwin({"isScriptLoaded=s"}); },
                    "Failed to deserialize a bool value", std::vector<std::string>{"isScriptLoaded"}},
        FailureCase{"probe_answers_nothing", [](KWinWatcherTest& t) { t.restart_kwin({"isScriptLoaded="}); },
                    "Failed to deserialize a bool value", std::vector<std::string>{"isScriptLoaded"}},
        FailureCase{"leftover_unload_fails",
                    [](KWinWatcherTest& t) {
                        t.configure("SetLoaded", true);
                        t.fail("unloadScript");
                    },
                    "unloadScript failed on request", std::vector<std::string>{"isScriptLoaded", "unloadScript"}},
        FailureCase{"temp_dir_missing", [](KWinWatcherTest& t) { t.agent_tmpdir = t.tmp() / "missing"; },
                    "Failed to write kwin script to /", std::vector<std::string>{"isScriptLoaded"}},
        FailureCase{"temp_path_not_utf8",
                    [](KWinWatcherTest& t) {
                        t.agent_tmpdir = t.tmp() / "\xff\xfe";
                        std::filesystem::create_directory(t.agent_tmpdir);
                    },
                    "Temporary file path is not valid", std::vector<std::string>{"isScriptLoaded"}},
        FailureCase{"register_fails", [](KWinWatcherTest& t) { t.fail("loadScript"); }, "loadScript failed on request",
                    std::vector<std::string>{"isScriptLoaded", "loadScript"}},
        FailureCase{"run_fails", [](KWinWatcherTest& t) { t.fail("run"); }, "Error on starting the script",
                    joined({{"isScriptLoaded"}, kRegistersAndRuns, {"unloadScript"}})},
        FailureCase{"script_dropped_at_run", [](KWinWatcherTest& t) { t.configure("SetDropOnRun", true); },
                    "KWin dropped the script after starting it",
                    joined({{"isScriptLoaded"}, kRegistersAndRuns, {"isScriptLoaded", "unloadScript"}})},
        // Another agent's name and script: neither is touched, KWin is not even asked.
        FailureCase{"callback_name_taken_by_another_agent",
                    [](KWinWatcherTest& t) {
                        t.configure("SetLoaded", true);
                        t.test_bus_->requestName("com._q7x9.Plovik");
                    },
                    "Another agent is using KWin in this session", std::vector<std::string>{}, true},
        FailureCase{"load_refused", [](KWinWatcherTest& t) { t.configure("SetRefuseLoad", true); },
                    "KWin refused to load the script: it answered -1",
                    std::vector<std::string>{"isScriptLoaded", "loadScript"}}),
    [](const auto& info) { return info.param.name; });

struct VersionCase {
    std::string name;
    std::optional<std::string> kde_session_version;
    std::string support_failure;  // "error", or a reply signature of supportInformation, or ""
    std::string support_information;
    int kwin_major;
    bool asks_kwin;
    std::string run_path;
    bool falls_back = false;  // logs why and uses 5
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionChoice : public KWinWatcherTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionChoice, runs_the_script_on_the_object_of_the_version) {
    const auto& c = GetParam();
    env.set("KDE_SESSION_VERSION", c.kde_session_version);
    if (c.support_failure == "error") {
        fail("supportInformation");
    } else if (!c.support_failure.empty()) {
        restart_kwin({"supportInformation=" + c.support_failure});
    }
    configure("SetMajorVersion", std::int32_t{c.kwin_major});
    configure("SetSupportInformation", c.support_information);
    auto watcher = create_watcher(nullptr);
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    const auto names = call_names();
    EXPECT_EQ(std::ranges::count(names, "supportInformation"), c.asks_kwin ? 1 : 0);
    const auto seen = calls();
    EXPECT_NE(std::ranges::find(seen, "run " + c.run_path), seen.end()) << testing::PrintToString(seen);
    EXPECT_EQ(kwin_logs.count(spdlog::level::err, "Failed to get KWin version: "), c.falls_back ? 1u : 0u);
}

const std::string kVersion6 = "Version\n=======\nKWin version: 6.1.4\nQt Version: 6.7.2\n";
const std::string kVersion5 = "Version\r\n=======\r\nKWin version: 5.27.11\r\nKWin version: 6.0\r\n";

INSTANTIATE_TEST_SUITE_P(
    KWin, VersionChoice,
    ::testing::Values(VersionCase{"env_6", "6", "", kVersion5, 6, false, "/Scripting/Script0"},
                      VersionCase{"env_plus_6", "+6", "", kVersion5, 6, false, "/Scripting/Script0"},
                      VersionCase{"env_5", "5", "", kVersion6, 5, false, "/0"},
                      VersionCase{"env_minus_3", "-3", "", kVersion6, 5, false, "/0"},
                      VersionCase{"env_6_0_asks_kwin", "6.0", "", kVersion6, 6, true, "/Scripting/Script0"},
                      VersionCase{"env_trailing_blank_asks_kwin", "6 ", "", kVersion6, 6, true, "/Scripting/Script0"},
                      VersionCase{"env_300_asks_kwin", "300", "", kVersion6, 6, true, "/Scripting/Script0"},
                      VersionCase{"env_empty_asks_kwin", "", "", kVersion6, 6, true, "/Scripting/Script0"},
                      VersionCase{"first_version_line_counts", std::nullopt, "", kVersion5, 5, true, "/0"},
                      VersionCase{"line_in_other_case", std::nullopt, "", "kwin version: 6.0\n", 5, true, "/0", true},
                      VersionCase{"word_not_a_number", std::nullopt, "", "KWin version: beta\n", 5, true, "/0", true},
                      VersionCase{"support_information_fails", std::nullopt, "error", kVersion6, 5, true, "/0", true},
                      VersionCase{"support_information_not_text", std::nullopt, "i", kVersion6, 5, true, "/0", true}),
    [](const auto& info) { return info.param.name; });

// What each incoming call gets, and what the next iteration then reports.
struct NotifyStep {
    std::string from;  // "kwin", "forger", "kwin_two_texts", "kwin_number"
    Window window;
    std::string reply;               // "" or the error name
    std::optional<Window> reported;  // nothing: no heartbeat is sent
};

TEST_F(KWinWatcherTest, takes_notifications_only_from_kwin_and_only_well_formed) {
    auto client = report_client();
    auto watcher = create_watcher(client);
    ASSERT_TRUE(watcher) << watcher.error().full_text();

    const Window writer = {"Doc — Writer", "libreoffice-writer", "soffice"};
    const Window forged = {"Forged", "evil", "evil"};
    const std::vector<NotifyStep> steps = {
        {"forger", forged, kDenied, std::nullopt},    {"kwin", writer, "", writer},
        {"kwin_two_texts", {}, kInvalidArgs, writer}, {"kwin_number", {}, kInvalidArgs, writer},
        {"forger", forged, kDenied, writer},          {"kwin", {"", "", ""}, "", Window{"", "", ""}},
    };
    std::size_t heartbeats = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.from + " " + testing::PrintToString(step.window));
        std::string reply;
        if (step.from == "forger") {
            reply = forged_notify(step.window);
        } else if (step.from == "kwin") {
            reply = ask<std::string>("Notify", step.window[0], step.window[1], step.window[2]);
        } else {
            reply = ask<std::string>("NotifyBadly", step.from.substr(5));
        }
        EXPECT_EQ(reply, step.reply);

        // KWin's call is answered after the window is stored: the very next
        // iteration reports it.
        auto status = run((*watcher)->run_iteration(client));
        ASSERT_TRUE(status) << status.error().full_text();
        if (step.reported) ++heartbeats;
        const auto sent = reported();
        ASSERT_EQ(sent.size(), heartbeats);
        if (step.reported) {
            EXPECT_EQ(sent.back(), heartbeat_data((*step.reported)[1], (*step.reported)[0]));
        }
    }
    EXPECT_EQ(kwin_logs.count(spdlog::level::info, "No active window information known yet until window is changed"),
              1u);
}

TEST_F(KWinWatcherTest, an_iteration_cut_off_by_its_time_limit_frees_the_slot) {
    using namespace asio::experimental::awaitable_operators;
    auto client = report_client();
    auto watcher = create_watcher(client);
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    ASSERT_EQ(ask<std::string>("Notify", std::string("First"), std::string("kate"), std::string("kate")), "");

    // The report hangs with the slot locked; the time limit cancels it once
    // the server holds the heartbeat.
    server_.set_mode(fakes::ReplyMode::NeverAnswer);
    const std::size_t before = server_.requests().size();
    const auto outcome = run([&]() -> asio::awaitable<std::size_t> {
        auto sent = [&]() -> asio::awaitable<void> {
            asio::steady_timer poll(co_await asio::this_coro::executor);
            while (server_.requests().size() == before) {
                poll.expires_after(5ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
        };
        auto first = co_await ((*watcher)->run_iteration(client) || sent());
        co_return first.index();
    }());
    ASSERT_EQ(outcome, 1u);

    // Otherwise KWin's next call would wait for the lock forever.
    EXPECT_EQ(ask<std::string>("Notify", std::string("Second"), std::string("dolphin"), std::string("dolphin")), "");
    server_.set_mode(fakes::ReplyMode::Answer);
    ASSERT_TRUE(run((*watcher)->run_iteration(client)));
    EXPECT_EQ(reported().back(), heartbeat_data("dolphin", "Second"));
}

TEST_F(KWinWatcherTest, introspection_describes_the_callback) {
    auto watcher = create_watcher(nullptr);
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    std::string xml;
    sdbus::createProxy(*test_bus_, "com._q7x9.Plovik", "/com/_q7x9/Plovik")
        ->callMethod("Introspect")
        .onInterface("org.freedesktop.DBus.Introspectable")
        .storeResultsTo(xml);
    const auto interface = xml.find("<interface name=\"com._q7x9.Plovik\">");
    ASSERT_NE(interface, std::string::npos) << xml;
    const auto body = xml.substr(interface, xml.find("</interface>", interface) - interface);
    EXPECT_EQ(body.find("<property"), std::string::npos);
    EXPECT_EQ(body.find("<signal"), std::string::npos);
    std::size_t at = body.find("<method name=\"NotifyActiveWindow\">");
    ASSERT_NE(at, std::string::npos) << body;
    for (const char* name : {"caption", "resource_class", "resource_name"}) {
        at = body.find(fmt::format("<arg type=\"s\" name=\"{}\" direction=\"in\"/>", name), at);
        EXPECT_NE(at, std::string::npos) << name << " in " << body;
    }
}

TEST_F(KWinWatcherTest, reports_nothing_while_kwin_is_gone_and_loads_the_script_into_the_next_one) {
    auto client = report_client();
    auto watcher = create_watcher(client);
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    ASSERT_EQ(ask<std::string>("Notify", std::string("Before"), std::string("konsole"), std::string("konsole")), "");
    ASSERT_TRUE(run((*watcher)->run_iteration(client)));
    ASSERT_EQ(reported(), std::vector<nlohmann::json>{heartbeat_data("konsole", "Before")});

    // Each iteration until the loss is seen may still report; none after it.
    stop_kwin();
    constexpr const char* kGone = "KWin is not on the session bus";
    ASSERT_TRUE(drive_iterations(**watcher, client, [&] { return kwin_logs.count(spdlog::level::err, kGone) > 0; }));
    const std::size_t sent_before = reported().size();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run((*watcher)->run_iteration(client)));
    EXPECT_EQ(reported().size(), sent_before);
    EXPECT_EQ(kwin_logs.count(spdlog::level::err, kGone), 1u);
    // Nobody else may speak for KWin meanwhile.
    EXPECT_EQ(forged_notify({"Forged", "evil", "evil"}), kDenied);

    // A new KWin: the next iteration loads the script into it. It has no
    // window to name yet, and the old one is not reported as current.
    start_kwin();
    ASSERT_TRUE(drive_iterations(**watcher, client, [&] {
        return kwin_logs.count(spdlog::level::info, "KWin is on the session bus again") > 0;
    }));
    EXPECT_EQ(call_names(), loads_after({"isScriptLoaded"}));
    EXPECT_EQ(reported().size(), sent_before);
    EXPECT_EQ(kwin_logs.count(spdlog::level::info, "No active window information known yet"), 1u);

    const Window after = {"After", "dolphin", "dolphin"};
    ASSERT_EQ(ask<std::string>("Notify", after[0], after[1], after[2]), "");
    ASSERT_TRUE(run((*watcher)->run_iteration(client)));
    EXPECT_EQ(reported().back(), heartbeat_data("dolphin", "After"));
    EXPECT_EQ(kwin_logs.count(spdlog::level::info, "KWin is on the session bus again"), 1u);

    // The script is unloaded from the KWin that holds it.
    watcher->reset();
    EXPECT_EQ(calls().back(), "unloadScript plovik_agent");
}

TEST_F(KWinWatcherTest, a_kwin_restarted_between_iterations_gets_the_script_and_its_window_is_reported) {
    auto client = report_client();
    auto watcher = create_watcher(client);
    ASSERT_TRUE(watcher) << watcher.error().full_text();
    ASSERT_EQ(ask<std::string>("Notify", std::string("Old"), std::string("konsole"), std::string("konsole")), "");

    stop_kwin();
    start_kwin();
    configure("SetActiveWindow", std::string("New"), std::string("kate"), std::string("kate"));
    // Whether or not an iteration saw KWin gone, the new one is given the
    // script, which names its active window at load; that iteration reports it.
    constexpr const char* kBack = "KWin is on the session bus again";
    ASSERT_TRUE(drive_iterations(**watcher, client, [&] { return kwin_logs.count(spdlog::level::info, kBack) > 0; }));
    EXPECT_EQ(facts()["initial_report"], "");
    ASSERT_FALSE(reported().empty());
    EXPECT_EQ(reported().back(), heartbeat_data("kate", "New"));
    EXPECT_EQ(call_names(), loads_after({"isScriptLoaded"}));
}

// The agent as a process: it finds KWin, reports the window active at load,
// and unloads its script when it is told to stop.
class AgentOnKWin : public KWinWatcherTest, public ::testing::WithParamInterface<int> {};

TEST_P(AgentOnKWin, reports_the_first_window_and_unloads_the_script_when_signalled) {
    test_support::ScriptedService idle_monitor(FAKE_MUTTER_IDLE_MONITOR, bus_address(), "t 0");
    configure("SetActiveWindow", std::string("Start"), std::string("org.kde.konsole"), std::string("konsole"));
    agent_test::Agent home;
    auto process = home.start({"--port", std::to_string(server_.port()), "-vvv"},
                              {{"TMPDIR", agent_tmpdir.string()},
                               {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
                               {"XDG_SESSION_TYPE", "wayland"}});
    auto& agent = *process;
    ASSERT_TRUE(agent.wait_for_output("Selected watcher: KWin window (script)")) << agent.out() << agent.err();
    ASSERT_TRUE(test_support::wait_until([&] {
        const auto sent = reported();
        return std::ranges::find(sent, heartbeat_data("org.kde.konsole", "Start")) != sent.end();
    })) << agent.out();

    agent.signal(GetParam());
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    EXPECT_EQ(calls().back(), "unloadScript plovik_agent") << agent.out();
    EXPECT_TRUE(entries(agent_tmpdir).empty());
}

INSTANTIATE_TEST_SUITE_P(KWin, AgentOnKWin, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

}  // namespace
