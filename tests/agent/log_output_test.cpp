#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/agent/agent.h"
#include "tests/fakes/recording_server.h"
#include "tests/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using agent_test::Agent;
using fakes::RecordingServer;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The window titles of the heartbeats so far.
std::vector<std::string> titles(const RecordingServer& server) {
    std::vector<std::string> found;
    for (const auto& request : server.requests()) {
        if (!request.target.starts_with("/api/0/buckets/kv-watcher-window_")) continue;
        if (!contains(request.target, "/heartbeat?")) continue;
        found.push_back(nlohmann::json::parse(request.body)["data"]["title"].get<std::string>());
    }
    return found;
}

// A title that would write a genuine-looking red ERROR line of its own, set
// the terminal's title and clear its screen, were it written as it is.
TEST(AgentLog, AWindowTitleCannotForgeALineOrDriveTheTerminal) {
    x11_test::Xvfb xvfb;
    x11_test::DisplayClient display(xvfb.display());
    const std::string title =
        "notes\n[2026-01-01 00:00:00.000000 \x1b[31mERROR\x1b[0m plovik] forged\x1b]0;owned\x07\x1b[2J\r";
    display.set_active_window(display.create_window({.wm_class = "term\0Term\0"s, .title = title}));
    display.sync();

    Agent agent;
    RecordingServer server;
    auto process = agent.start({"--port", std::to_string(server.port()), "-vvvv"}, {{"DISPLAY", xvfb.display()}});
    const std::string escaped = R"(notes\n[2026-01-01 00:00:00.000000 \x1b[31mERROR\x1b[0m plovik] forged\x1b]0;owned\x07\x1b[2J\r)";
    ASSERT_TRUE(test_support::wait_until([&] {
        const auto out = process->out();
        return contains(out, "Reporting app_id: Term, title: " + escaped) && !titles(server).empty();
    })) << process->out();
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(), 0);

    // The server still gets the title as it is.
    EXPECT_EQ(titles(server).front(), title);

    const std::string out = process->out();
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (ERROR|WARN|INFO|DEBUG|TRACE) [a-z_:0-9]+\] .*)");
    for (const auto& l : lines_of(out)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        EXPECT_FALSE(l.starts_with("[2026-01-01")) << l;
    }
    // The output is a pipe, which gets no colours: no escape character at all.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\x07'), std::string::npos);
}

// The three styles, from a start that logs at every level it reaches: the
// no-server warning, the announcements, the candidates' debug lines, and the
// error that no idle watcher can run. Colours only for a terminal, and the
// journal's lines without a time of their own.
TEST(AgentLog, ColourOnATerminalOnlyNoColorAndTheJournal) {
    // JOURNAL_STREAM names the device and inode of the file the agent's
    // standard output goes to, as the service manager would.
    const std::vector<std::string> journal_launcher = {
        "/bin/sh", "-c",
        "exec 3>&1; export JOURNAL_STREAM=\"$(stat -L -c %d:%i /proc/self/fd/3)\"; exec \"$0\" \"$@\" 3>&-"};
    // Standard output a terminal: a pseudo-terminal that script(1) copies to
    // the pipe (the path and arguments here have no spaces).
    const std::vector<std::string> terminal_launcher = {"/bin/sh", "-c", "exec script -qec \"$*\" /dev/null", "sh"};
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        std::vector<std::string> launcher;
        bool colour;
        bool journal;
    };
    const Case cases[] = {
        {"a pipe", {}, {}, false, false},
        {"a terminal", {}, terminal_launcher, true, false},
        {"a terminal, NO_COLOR empty", {{"NO_COLOR", ""}}, terminal_launcher, true, false},
        {"a terminal, NO_COLOR=1", {{"NO_COLOR", "1"}}, terminal_launcher, false, false},
        {"a terminal, JOURNAL_STREAM of another stream", {{"JOURNAL_STREAM", "1:1"}}, terminal_launcher, true, false},
        {"JOURNAL_STREAM of standard output", {}, journal_launcher, false, true},
        {"JOURNAL_STREAM and NO_COLOR", {{"NO_COLOR", "1"}}, journal_launcher, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        auto process = agent.start({"--no-server", "-vvv"}, c.env, c.launcher);
        ASSERT_EQ(process->wait(), 1);  // no desktop: neither kind runs
        // The terminal ends lines with a carriage return too.
        const std::string out = std::regex_replace(process->out(), std::regex("\r\n"), "\n");
        const auto level = [&](const char* name, int colour) {
            return c.colour ? fmt::format("\x1b[{}m{}\x1b[0m", colour, name) : std::string(name);
        };
        const auto lead = [&](int priority) { return c.journal ? fmt::format("<{}>[", priority) : std::string("["); };
        const std::regex time(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )");
        struct Expected {
            int priority;
            std::string text;
        };
        const Expected expected[] = {
            {4, level("WARN", 33) + " plovik] Not sending to server 127.0.0.1:5600"},
            {6, level("INFO", 32) + " plovik] Idle timeout: 180 seconds"},
            {7, level("DEBUG", 34) + " watchers::watchers] "},
            {3, level("ERROR", 31) + " watchers::watchers] No idle watcher can run in this session"},
        };
        for (const auto& e : expected) {
            bool found = false;
            for (const auto& l : lines_of(out)) found = found || (l.starts_with(lead(e.priority)) && contains(l, e.text));
            EXPECT_TRUE(found) << e.text << " led by " << lead(e.priority) << " in\n" << out;
        }
        EXPECT_EQ(contains(out, "\x1b"), c.colour) << out;
        for (const auto& l : lines_of(out)) {
            EXPECT_EQ(std::regex_search(l, std::regex("^<[3467]>\\[")), c.journal) << l;
            EXPECT_EQ(std::regex_search(l, time), !c.journal) << l;
        }
    }
}

}  // namespace
