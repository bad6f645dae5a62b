#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "src/control/commands.h"
#include "src/control/interface.h"
#include "src/control/pause_file.h"
#include "tests/agent/agent.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/session_bus.h"
#include "tests/support/sqlite_file.h"
#include "tests/x11/xvfb.h"

namespace {

using test_support::occurrences;

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using test_support::wait_until;
namespace fs = std::filesystem;

// "2026-12-31T13:00:00.123456Z" as nanoseconds since the epoch.
std::int64_t nanos(const std::string& text) {
    std::tm tm{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (rest == nullptr) throw std::runtime_error("not a time: " + text);
    std::int64_t fraction = 0;
    int digits = 0;
    if (*rest == '.') {
        for (++rest; *rest >= '0' && *rest <= '9'; ++rest, ++digits) fraction = fraction * 10 + (*rest - '0');
    }
    for (; digits < 9; ++digits) fraction *= 10;
    return static_cast<std::int64_t>(timegm(&tm)) * 1'000'000'000 + fraction;
}

struct Beat {
    std::string bucket;  // "window" or "idle"
    std::string pulsetime;
    json event;
};

std::vector<Beat> heartbeats(const fakes::RecordingServer& server) {
    std::vector<Beat> out;
    for (const auto& r : server.requests()) {
        const auto at = r.target.find("/heartbeat?pulsetime=");
        if (at == std::string::npos) continue;
        const bool window = r.target.find("kv-watcher-window_") != std::string::npos;
        out.push_back({window ? "window" : "idle", r.target.substr(at + 21), json::parse(r.body)});
    }
    return out;
}

std::vector<Beat> of(const std::vector<Beat>& beats, std::string_view bucket) {
    std::vector<Beat> out;
    for (const auto& b : beats) {
        if (b.bucket == bucket) out.push_back(b);
    }
    return out;
}

// The real agent under a private X server with one focused window, on a
// private session bus, reporting to a recording server.
class ControlledAgent : public test_support::SessionBusFixture {
protected:
    ControlledAgent() {
        window_ = display_.create_window({.wm_class = "term\0Term\0"s, .title = "shell"});
        display_.set_active_window(window_);
    }

    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"DISPLAY", xvfb_.display()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
                {"XDG_STATE_HOME", (agent_.home() / "state").string()},
                {"TZ", "UTC"}};
    }

    std::unique_ptr<test_support::Process> start(std::vector<std::string> args = {},
                                                 std::map<std::string, std::optional<std::string>> extra = {}) {
        args.insert(args.begin(), {"--port", std::to_string(server_.port()), "-vv"});
        auto env = environment();
        for (auto& [k, v] : extra) env[k] = std::move(v);
        return agent_.start(std::move(args), std::move(env));
    }

    struct Ran {
        std::optional<int> status;
        std::string out;
        std::string err;
    };
    // A command of the user, for the server of the agent.
    Ran command(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra = {}) {
        args.insert(args.begin(), {"--port", std::to_string(server_.port())});
        auto env = environment();
        for (auto& [k, v] : extra) env[k] = std::move(v);
        auto process = agent_.start(std::move(args), std::move(env));
        auto status = process->wait(20s);
        return {status, process->out(), process->err()};
    }

    json status() {
        const auto ran = command({"status", "--json"});
        if (ran.status != 0) return json();
        return json::parse(ran.out);
    }
    // Until the running agent's status satisfies the condition.
    bool status_shows(const std::function<bool(json)>& condition) {
        return wait_until([&] {
            const auto s = status();
            return !s.is_null() && condition(s);
        }, 30s);
    }
    bool window_heartbeat(const std::function<bool(const Beat&)>& condition) {
        return wait_until([&] {
            for (const auto& b : of(heartbeats(server_), "window")) {
                if (condition(b)) return true;
            }
            return false;
        }, 20s);
    }

    fs::path pause_file() const {
        return agent_.home() / "state" / "plovik" /
               fs::path(*plovik::control::pause_file("127.0.0.1", server_.port())).filename();
    }

    x11_test::Xvfb xvfb_;
    x11_test::DisplayClient display_{xvfb_.display()};
    xcb_window_t window_ = 0;
    agent_test::Agent agent_;
    fakes::RecordingServer server_;
};

bool titled(const Beat& b, const std::string& title) { return b.event.at("data").value("title", "") == title; }

TEST_F(ControlledAgent, CommandsWithoutARunningAgentExitWith3) {
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"status", "--json"}, {"pause"}, {"pause", "30m"}, {"resume"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        const auto on_bus = command(args);
        EXPECT_EQ(on_bus.status, 3) << on_bus.err;
        EXPECT_NE(on_bus.err.find("No agent runs for the server 127.0.0.1:" + std::to_string(server_.port())),
                  std::string::npos)
            << on_bus.err;
        const auto no_bus = command(args, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
        EXPECT_EQ(no_bus.status, 3) << no_bus.err;
    }
    for (const auto* wrong : {"90", "5x", "0s", "m", "1h-5m"}) {
        const auto ran = command({"pause", wrong});
        EXPECT_EQ(ran.status, 2) << wrong;
        EXPECT_NE(ran.err.find("duration"), std::string::npos) << ran.err;
    }
}

// Whether the process has a handler of its own for the signal.
bool catches(int pid, int signal) {
    std::istringstream status(test_support::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    }
    return false;
}

// Whether the process sits in epoll_wait, its loop's wait.
bool waits_on_its_loop(int pid) {
    std::istringstream syscall(test_support::read_file("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    syscall >> number;  // "running" reads as no number
    return number == SYS_epoll_wait || number == SYS_epoll_pwait;
}

// A stopped agent holds up neither Ctrl-C on a command that waits for it
// (ended as a shell expects of a program ended by it, not at the bus's time
// limit) nor its own end with a call still waiting to be served.
TEST_F(ControlledAgent, AStoppedAgentHoldsUpNeitherCtrlCOnACommandNorItsOwnEnd) {
    auto agent = start();
    ASSERT_TRUE(status_shows([](json) { return true; })) << agent->out();
    agent->signal(SIGSTOP);
    auto waiting = agent_.start({"--port", std::to_string(server_.port()), "status"}, environment());
    // Once it catches SIGINT and waits on its loop (for the agent's answer,
    // or a round trip before), only its own handling ends it; a blocking
    // step would only be interrupted.
    EXPECT_TRUE(wait_until([&] { return catches(waiting->pid(), SIGINT) && waits_on_its_loop(waiting->pid()); },
                           10s));
    waiting->signal(SIGINT);
    EXPECT_EQ(waiting->wait(5s), 128 + SIGINT) << waiting->err();

    // A call of the test's own, routed to the agent before the bus answers
    // a round trip made after it.
    auto caller = sdbus::createSessionBusConnectionWithAddress(bus_address());
    auto proxy = sdbus::createProxy(*caller, plovik::control::bus_name("127.0.0.1", server_.port()),
                                    std::string(plovik::control::kObjectPath));
    proxy->callMethodAsync("GetStatus")
        .onInterface(std::string(plovik::control::kInterface))
        .uponReplyInvoke([](const sdbus::Error*, const std::string&) {});
    auto driver = sdbus::createProxy(*caller, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string id;
    driver->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);
    // Told to end before it runs again, it finds the call and the signal together.
    agent->signal(SIGTERM);
    agent->signal(SIGCONT);
    EXPECT_EQ(agent->wait(), 0) << agent->out() << agent->err();
}

TEST_F(ControlledAgent, StatusShowsWhatItSeesAndWhatItSends) {
    fs::create_directories(agent_.config_file().parent_path());
    test_support::write_file(agent_.config_file(),
                             "[[plovik.filters]]\nmatch-app-id = \"Term\"\nreplace-title = \"hidden\"\n");
    auto agent = start();
    ASSERT_TRUE(window_heartbeat([](const Beat& b) { return titled(b, "hidden"); })) << agent->out();

    const auto s = status();
    ASSERT_FALSE(s.is_null()) << agent->out();
    EXPECT_EQ(s["server"], "127.0.0.1:" + std::to_string(server_.port()));
    EXPECT_EQ(s["server_answers"], true);
    EXPECT_EQ(s["back_ends"]["window"]["name"], "X11 window");
    EXPECT_EQ(s["back_ends"]["idle"]["name"], "X11 idle (screensaver)");
    EXPECT_EQ(s["presence"], json::array());
    EXPECT_EQ(s["paused"], false);
    EXPECT_EQ(s["kept_rows"], 0);
    EXPECT_EQ(s["window"]["app_id"], "Term");
    EXPECT_EQ(s["window"]["title"], "shell");
    EXPECT_EQ(s["window"]["sent"]["title"], "hidden");
    EXPECT_EQ(s["last_heartbeats"]["window"]["data"]["title"], "hidden");
    EXPECT_TRUE(s["last_heartbeats"]["idle"]["data"].contains("status")) << s.dump();

    const auto text = command({"status"});
    EXPECT_EQ(text.status, 0);
    for (const auto* line : {"Server: answers\n", "Window back end: X11 window\n", "Paused: no\n",
                             "Current window: app_id \"Term\", title \"shell\"\n",
                             "Sent as: app_id \"Term\", title \"hidden\"\n"}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    }
}

TEST_F(ControlledAgent, NothingIsSentWhilePausedAndFreshEventsStartAtResume) {
    auto agent = start();
    ASSERT_TRUE(window_heartbeat([](const Beat& b) { return titled(b, "shell"); })) << agent->out();
    ASSERT_TRUE(wait_until([&] { return !of(heartbeats(server_), "idle").empty(); }, 20s));

    const auto paused = command({"pause"});
    ASSERT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(paused.out, "Paused until resumed\n");
    const auto at_pause = heartbeats(server_).size();
    display_.set_title(window_, "private");
    // Seen by the agent while paused, never sent.
    ASSERT_TRUE(status_shows([](json s) { return s["paused"] == true && s["window"]["title"] == "private"; }));
    const auto during = heartbeats(server_);
    for (const auto& b : during) EXPECT_FALSE(titled(b, "private"));
    // At most the two lines that end the current events came after the pause.
    EXPECT_LE(during.size(), at_pause + 2);
    EXPECT_NE(agent->out().find("INFO plovik::control] Paused until resumed\n"), std::string::npos);

    const auto resumed = command({"resume"});
    ASSERT_EQ(resumed.status, 0);
    EXPECT_EQ(resumed.out, "Resumed\n");
    ASSERT_TRUE(window_heartbeat([](const Beat& b) { return titled(b, "private"); })) << agent->out();
    ASSERT_TRUE(wait_until([&] { return of(heartbeats(server_), "idle").size() > of(during, "idle").size(); }, 20s));

    // The paused time belongs to no event: each bucket's first heartbeat
    // after the resume starts a new one, no earlier than the resume.
    const auto all = heartbeats(server_);
    for (const char* bucket : {"window", "idle"}) {
        SCOPED_TRACE(bucket);
        const auto before = of(during, bucket);
        const auto after = of(all, bucket);
        ASSERT_GT(after.size(), before.size());
        const auto& last_paused = before.back();
        const auto& first_fresh = after[before.size()];
        EXPECT_EQ(first_fresh.pulsetime, "0");
        EXPECT_NE(last_paused.pulsetime, "0");
        EXPECT_GT(nanos(first_fresh.event.at("timestamp")), nanos(last_paused.event.at("timestamp")));
    }
    EXPECT_EQ(command({"resume"}).out, "The agent was not paused\n");

    // A timed pause runs out by itself.
    const auto timed = command({"pause", "2s"});
    ASSERT_EQ(timed.status, 0);
    EXPECT_TRUE(std::regex_search(timed.out, std::regex("^Paused until \\d\\d:\\d\\d:\\d\\d\n$"))) << timed.out;
    EXPECT_TRUE(agent->wait_for_output("ran out; reporting again\n", 20s)) << agent->out();
    EXPECT_TRUE(status_shows([](json s) { return s["paused"] == false; }));
}

TEST_F(ControlledAgent, APauseOutlivesARestart) {
    auto first = start();
    ASSERT_TRUE(window_heartbeat([](const Beat&) { return true; })) << first->out();
    ASSERT_EQ(command({"pause", "1h"}).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(pause_file().c_str(), &st), 0) << pause_file();
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait(), 0);

    const auto before = heartbeats(server_).size();
    display_.set_title(window_, "after restart");
    auto second = start();
    ASSERT_TRUE(status_shows([](json s) {
        return s["paused"] == true && s["paused_until"].is_string() && s["window"]["title"] == "after restart";
    })) << second->out();
    EXPECT_EQ(heartbeats(server_).size(), before);

    // A new pause replaces the file: one written in place would show through
    // a second name of the old one (and could be read, or left, half written).
    const auto kept = test_support::read_file(pause_file());
    ASSERT_TRUE(kept.starts_with("until ") && kept != "until resumed\n") << kept;
    const auto old_name = pause_file().string() + ".old";
    ASSERT_EQ(::link(pause_file().c_str(), old_name.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(command({"pause"}).status, 0);
    EXPECT_EQ(test_support::read_file(pause_file()), "until resumed\n");
    EXPECT_EQ(test_support::read_file(old_name), kept);

    ASSERT_EQ(command({"resume"}).status, 0);
    EXPECT_TRUE(window_heartbeat([](const Beat& b) { return titled(b, "after restart"); }));
    EXPECT_FALSE(fs::exists(pause_file()));
}

// A short timed pause, then before its end a pause until resumed: when the
// first one's time comes, its timer ends nothing.
TEST_F(ControlledAgent, ALaterPauseOutlivesTheTimerOfAnEarlierOne) {
    const std::vector<std::vector<std::vector<std::string>>> laters = {{{"pause"}}, {{"resume"}, {"pause"}}};
    auto agent = start();
    ASSERT_TRUE(window_heartbeat([](const Beat&) { return true; })) << agent->out();
    for (std::size_t i = 0; i < laters.size(); ++i) {
        SCOPED_TRACE(laters[i].front().front());
        ASSERT_EQ(command({"pause", "4s"}).status, 0);
        const auto first = status();
        ASSERT_TRUE(first["paused_until"].is_string()) << first.dump();
        const auto first_end = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(nanos(first["paused_until"]))));
        for (const auto& step : laters[i]) ASSERT_EQ(command(step).status, 0);
        const std::string title = "private " + std::to_string(i);
        display_.set_title(window_, title);
        ASSERT_TRUE(status_shows([&](json s) { return s["window"]["title"] == title; }));
        ASSERT_LT(std::chrono::system_clock::now(), first_end);  // else the case tells nothing

        // The first pause's time comes and goes.
        ASSERT_TRUE(wait_until([&] { return std::chrono::system_clock::now() > first_end + 1500ms; }, 20s));
        const auto s = status();
        EXPECT_EQ(s["paused"], true) << s.dump();
        EXPECT_TRUE(s["paused_until"].is_null()) << s.dump();
        for (const auto& b : heartbeats(server_)) EXPECT_FALSE(titled(b, title));
        EXPECT_EQ(occurrences(agent->out(), "ran out"), 0u) << agent->out();
        ASSERT_EQ(command({"resume"}).status, 0);
        ASSERT_TRUE(window_heartbeat([&](const Beat& b) { return titled(b, title); })) << agent->out();
    }
}

// The rows the spool holds while the server is away, as the status counts them.
std::size_t rows_in(const fs::path& spool) {
    const auto count = test_support::column_of(spool, "SELECT count(*) FROM heartbeat");
    return count.empty() ? 0 : std::stoul(count[0]);
}

TEST_F(ControlledAgent, StatusCountsTheKeptHeartbeats) {
    auto agent = start();
    ASSERT_TRUE(window_heartbeat([](const Beat&) { return true; })) << agent->out();
    server_.stop();
    ASSERT_TRUE(agent->wait_for_output("is not taking heartbeats", 20s)) << agent->out();
    const auto spool = agent_.home() / "state" / "plovik" / "spool.sqlite";
    // A row of its own for each title.
    for (const auto* title : {"one", "two", "three"}) {
        const auto before = rows_in(spool);
        display_.set_title(window_, title);
        ASSERT_TRUE(wait_until([&] { return rows_in(spool) > before; }, 20s)) << agent->out();
    }
    std::size_t kept = 0;
    std::string text;
    EXPECT_TRUE(wait_until([&] {
        kept = rows_in(spool);
        const auto s = status();
        text = command({"status"}).out;
        return !s.is_null() && s["kept_rows"] == kept &&
               text.find("  Kept heartbeats: " + std::to_string(kept) + "\n") != std::string::npos &&
               rows_in(spool) == kept;
    }, 20s)) << kept << "\n" << text;
    EXPECT_GE(kept, 3u);
}

TEST_F(ControlledAgent, HangupReloadsAGoodFileAndKeepsTheSettingsOnABadOne) {
    fs::create_directories(agent_.config_file().parent_path());
    auto rule = [](const std::string& title, const std::string& extra = "") {
        return extra + "[[plovik.filters]]\nmatch-app-id = \"Term\"\nreplace-title = \"" + title + "\"\n";
    };
    test_support::write_file(agent_.config_file(), rule("one"));
    auto agent = start();
    ASSERT_TRUE(window_heartbeat([](const Beat& b) { return titled(b, "one"); })) << agent->out();

    // A new rule and idle timeout take effect; a new server address waits
    // for a restart, and says so once.
    test_support::write_file(agent_.config_file(),
                             rule("two", "[server]\nhost = \"127.0.0.2\"\n[plovik]\nidle-timeout-seconds = 100\n"));
    agent->signal(SIGHUP);
    ASSERT_TRUE(window_heartbeat([](const Beat& b) { return titled(b, "two"); })) << agent->out();
    // The idle back end takes its timeout when built: it is built again.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& b : of(heartbeats(server_), "idle")) {
            if (b.pulsetime == "105") return true;
        }
        return false;
    }, 20s)) << agent->out();
    EXPECT_EQ(occurrences(agent->out(), "] Selected watcher: X11 idle (screensaver)\n"), 2u);
    agent->signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return occurrences(agent->out(), "] Reloaded the configuration: ") == 2; }));
    EXPECT_EQ(occurrences(agent->out(), "The server address changed to 127.0.0.2:" + std::to_string(server_.port()) +
                                            "; it takes effect when the agent is restarted"),
              1u)
        << agent->out();

    test_support::write_file(agent_.config_file(), "[plovik]\npoll-time-window-seconds = \"fast\"\n");
    agent->signal(SIGHUP);
    ASSERT_TRUE(agent->wait_for_output("The configuration was not reloaded, the running settings stay: ")) << agent->out();
    const auto out = agent->out();
    const auto line = out.substr(out.find("The configuration was not reloaded"));
    EXPECT_NE(line.find(agent_.config_file().string()), std::string::npos) << line;
    EXPECT_NE(line.find("line 2"), std::string::npos) << line;
    EXPECT_NE(line.find("poll-time-window-seconds"), std::string::npos) << line;
    const auto count = heartbeats(server_).size();
    ASSERT_TRUE(wait_until([&] { return heartbeats(server_).size() > count + 1; }));
    EXPECT_TRUE(titled(of(heartbeats(server_), "window").back(), "two"));
    EXPECT_TRUE(agent->running());
}

TEST_F(ControlledAgent, ARepeatedErrorIsWrittenOnceAndItsEndAtTheSameLevel) {
    auto agent = start({"--no-spool", "-vvvv"});
    ASSERT_TRUE(window_heartbeat([](const Beat&) { return true; })) << agent->out();
    server_.stop();
    const std::string trouble = "ERROR watchers::watchers] Timeout on active window iteration after 1s\n";
    ASSERT_TRUE(agent->wait_for_output(trouble, 20s)) << agent->out();
    const std::string iteration = "Reporting app_id: Term, title: shell\n";
    const auto seen = occurrences(agent->out(), iteration);
    ASSERT_TRUE(wait_until([&] { return occurrences(agent->out(), iteration) >= seen + 4; }, 30s));
    EXPECT_EQ(occurrences(agent->out(), trouble), 1u) << agent->out();

    server_.start();
    EXPECT_TRUE(agent->wait_for_output("ERROR watchers::watchers] The active window iteration works again (after ",
                                       20s))
        << agent->out();
}

TEST_F(ControlledAgent, KeptHeartbeatsDeliveredAreSaidAtTheLevelOfTheOutage) {
    auto agent = start();
    ASSERT_TRUE(window_heartbeat([](const Beat&) { return true; })) << agent->out();
    server_.stop();
    ASSERT_TRUE(agent->wait_for_output("is not taking heartbeats", 20s)) << agent->out();
    server_.start();
    EXPECT_TRUE(agent->wait_for_output("ERROR plovik::delivery] Delivered ", 30s)) << agent->out();
}

// Reads what the service manager would be told, until a line matches.
bool told(int fd, const std::regex& pattern, std::vector<std::string>& seen) {
    return wait_until([&] {
        char buffer[512];
        while (true) {
            const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            seen.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return std::regex_match(s, pattern); });
    }, 30s);
}

TEST_F(ControlledAgent, TheServiceManagerIsToldTheState) {
    test_support::TempDir dir;
    const auto path = (dir.path() / "notify").string();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);

    auto agent = start({}, {{"NOTIFY_SOCKET", path}});
    std::vector<std::string> seen;
    EXPECT_TRUE(told(fd, std::regex("READY=1"), seen));
    EXPECT_TRUE(told(fd, std::regex("STATUS=Reporting to 127\\.0\\.0\\.1:" + std::to_string(server_.port())), seen));
    server_.stop();
    EXPECT_TRUE(told(fd, std::regex("STATUS=Server away since \\d\\d:\\d\\d:\\d\\d, [1-9]\\d* heartbeats kept"), seen))
        << agent->out();
    ASSERT_EQ(command({"pause"}).status, 0);
    EXPECT_TRUE(told(fd, std::regex("STATUS=Paused until resumed"), seen));
    ::close(fd);
}

// (method, direction, type) of every argument of the agent's interface.
std::set<std::string> signature_of(const std::string& xml) {
    std::set<std::string> out;
    const auto begin = xml.find("<interface name=\"com._q7x9.Plovik.Agent\"");
    const auto end = xml.find("</interface>", begin);
    if (begin == std::string::npos || end == std::string::npos) return out;
    const std::string part = xml.substr(begin, end - begin);
    const std::regex method("<method name=\"(\\w+)\">([^]*?)</method>");
    const std::regex arg("<arg type=\"(\\w+)\" name=\"(\\w+)\" direction=\"(\\w+)\"/>");
    for (std::sregex_iterator m(part.begin(), part.end(), method), none; m != none; ++m) {
        const std::string body = (*m)[2];
        out.insert((*m)[1].str());
        for (std::sregex_iterator a(body.begin(), body.end(), arg); a != none; ++a) {
            out.insert((*m)[1].str() + " " + (*a)[3].str() + " " + (*a)[1].str() + " " + (*a)[2].str());
        }
    }
    return out;
}

TEST_F(ControlledAgent, ServesTheInterfaceOfItsXml) {
    auto agent = start();
    const auto name = plovik::control::bus_name("127.0.0.1", server_.port());
    ASSERT_TRUE(status_shows([](json) { return true; })) << agent->out();
    test_support::Process::Options options;
    options.argv = {"dbus-send", "--session", "--print-reply=literal", "--dest=" + name, "/com/_q7x9/Plovik/Agent",
                    "org.freedesktop.DBus.Introspectable.Introspect"};
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address()}};
    test_support::Process live(options);
    ASSERT_EQ(live.wait(), 0) << live.err();
    const auto expected = signature_of(test_support::read_file(CONTROL_XML));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(signature_of(live.out()), expected) << live.out();
}

TEST(ControlAccess, AnotherUserOnTheBusIsRefused) {
    // A bus whose policy lets every user connect, as a misconfigured one might.
    test_support::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const auto config = dir.path() / "bus.conf";
    test_support::write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                     "<busconfig><type>session</type><listen>unix:dir=" + dir.path().string() +
                                     "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                     "<allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                     "</policy></busconfig>\n");
    test_support::Process::Options daemon_options;
    daemon_options.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address"};
    test_support::Process daemon(daemon_options);
    ASSERT_TRUE(daemon.wait_for_output("\n")) << daemon.err();
    const std::string address = daemon.out().substr(0, daemon.out().find('\n'));

    x11_test::Xvfb xvfb;
    x11_test::DisplayClient display(xvfb.display());
    display.set_active_window(display.create_window({.wm_class = "term\0Term\0"s, .title = "shell"}));
    agent_test::Agent agent;
    fakes::RecordingServer server;
    auto process = agent.start({"--port", std::to_string(server.port())},
                               {{"DISPLAY", xvfb.display()}, {"DBUS_SESSION_BUS_ADDRESS", address}});
    const auto name = plovik::control::bus_name("127.0.0.1", server.port());
    auto call = [&](std::vector<std::string> as_user) {
        test_support::Process::Options options;
        options.argv = std::move(as_user);
        for (const auto* a : {"dbus-send", "--print-reply=literal"}) options.argv.push_back(a);
        options.argv.push_back("--dest=" + name);
        options.argv.push_back("/com/_q7x9/Plovik/Agent");
        options.argv.push_back("com._q7x9.Plovik.Agent.GetStatus");
        options.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
        auto p = std::make_unique<test_support::Process>(options);
        p->wait(20s);
        return p;
    };
    std::string last;
    ASSERT_TRUE(wait_until([&] {
        auto own = call({});
        last = own->err();
        return own->out().find("\"server\"") != std::string::npos;
    }, 20s)) << process->out() << last;
    const auto other = call({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_NE(other->err().find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
        << other->out() << other->err();
    EXPECT_EQ(other->out().find("\"server\""), std::string::npos);
}

TEST_F(ControlledAgent, EndsWhenItsDisplayServerIsGoneForGood) {
    auto agent = start();
    ASSERT_TRUE(window_heartbeat([](const Beat&) { return true; })) << agent->out();
    xvfb_.kill();
    // The grace time of a minute, then one line and a clean end.
    ASSERT_EQ(agent->wait(150s), 0) << agent->out();
    EXPECT_NE(agent->out().find("] The X server " + xvfb_.display() + " is gone, so the session has ended; exiting\n"),
              std::string::npos)
        << agent->out();
}

// What stands in the place of the agent's own files, what holds its name
// first, what a broken file or another spelling of the host does to the
// commands, and what a peer's strings do to the terminal.

// A pause file or a lock file replaced by something else.
struct Standin {
    const char* name;
    std::function<void(const fs::path&, const fs::path& elsewhere)> put;
    // What the agent says of the pause file, and of the lock file; nothing
    // when that file is taken as it is.
    std::optional<std::string> pause_said;
    std::optional<std::string> lock_said;
};

const Standin kStandins[] = {
    {"FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     " is a FIFO, not a regular file", " is a FIFO, not a regular file"},
    // To a file that holds a pause and may not be touched.
    {"symbolic link",
     [](const fs::path& p, const fs::path& elsewhere) {
         test_support::write_file(elsewhere, "until resumed\n");
         ::chmod(elsewhere.c_str(), 0644);
         fs::create_symlink(elsewhere, p);
     },
     " is a symbolic link, not a regular file", " is a symbolic link, not a regular file"},
    {"directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); },
     " is a directory, not a regular file", " is a directory, not a regular file"},
    // A sparse GiB; the lock reads none of it.
    {"huge file",
     [](const fs::path& p, const fs::path&) {
         test_support::write_file(p, "until resumed\n");
         fs::resize_file(p, std::uintmax_t{1} << 30);
     },
     " is longer than 64 bytes", std::nullopt},
    {"far-future time", [](const fs::path& p, const fs::path&) { test_support::write_file(p, "until 9300000000\n"); },
     " holds a time past what the clock can hold", std::nullopt},
};

TEST_F(ControlledAgent, AnythingButItsOwnRegularFileIsRefusedAndNothingHangs) {
    const fs::path lock = agent_.home() / "cache" / "korvel" / "client_locks" /
                          ("plovik-at-127.0.0.1-on-" + std::to_string(server_.port()));
    const fs::path elsewhere = agent_.home() / "elsewhere";
    for (const auto& standin : kStandins) {
        for (const bool is_lock : {false, true}) {
            const fs::path path = is_lock ? lock : pause_file();
            const auto& said = is_lock ? standin.lock_said : standin.pause_said;
            SCOPED_TRACE(std::string(standin.name) + " in place of " + path.string());
            fs::create_directories(path.parent_path());
            fs::remove_all(path);  // the lock file an earlier run left
            standin.put(path, elsewhere);
            const auto sent = heartbeats(server_).size();
            auto agent = start();
            if (is_lock && said) {
                // A clear start-up error naming the file.
                EXPECT_EQ(agent->wait(20s), 1) << agent->out();
                EXPECT_NE(agent->err().find("Error: Io(" + path.string() + *said + ")"), std::string::npos)
                    << agent->err();
            } else {
                // Still recording: not paused, and the file named once.
                EXPECT_TRUE(wait_until([&] { return heartbeats(server_).size() > sent + 2; }, 20s)) << agent->out();
                EXPECT_TRUE(status_shows([](json s) { return s["paused"] == false; })) << agent->out();
                if (said) {
                    EXPECT_EQ(occurrences(agent->out(), "WARN plovik::control] " + path.string() + *said +
                                                            "; not paused\n"),
                              1u)
                        << agent->out();
                } else if (is_lock) {
                    EXPECT_EQ(test_support::read_file(lock), std::to_string(agent->pid()) + "\n");
                }
                agent->signal(SIGTERM);
                EXPECT_EQ(agent->wait(), 0);
            }
            if (fs::exists(elsewhere)) {
                // Neither followed nor changed.
                EXPECT_EQ(test_support::read_file(elsewhere), "until resumed\n");
                EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms(0644));
            }
            fs::remove_all(path);
            fs::remove(elsewhere);
        }
    }
}

// A process of the user that holds the agent's name and answers as the
// agent would, until it is closed.
class NameHolder {
public:
    NameHolder(const std::string& bus_address, const std::string& name, std::string status) {
        connection_ = sdbus::createSessionBusConnectionWithAddress(bus_address);
        object_ = sdbus::createObject(*connection_, std::string(plovik::control::kObjectPath));
        const std::string interface(plovik::control::kInterface);
        object_->registerMethod(interface, "GetStatus", "", "s", [status](sdbus::MethodCall call) {
            auto reply = call.createReply();
            reply << status;
            reply.send();
        });
        object_->registerMethod(interface, "Pause", "t", "x", [](sdbus::MethodCall call) {
            auto reply = call.createReply();
            reply << std::int64_t{0};
            reply.send();
        });
        object_->finishRegistration();
        connection_->requestName(name);
        connection_->enterEventLoopAsync();
    }
    ~NameHolder() {
        connection_->leaveEventLoop();
        object_.reset();
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

TEST_F(ControlledAgent, ANameTakenFirstIsNotTakenForTheAgent) {
    const auto name = plovik::control::bus_name("127.0.0.1", server_.port());
    auto holder = std::make_unique<NameHolder>(bus_address(), name, R"({"server":"127.0.0.1:1"})");
    auto agent = start();
    const std::string held = "ERROR plovik::control] The name " + name + " on the session bus is held by process " +
                             std::to_string(::getpid()) + " (control_tests): ";
    ASSERT_TRUE(agent->wait_for_output(held, 20s)) << agent->out();
    ASSERT_TRUE(window_heartbeat([](const Beat&) { return true; })) << agent->out();

    for (const auto& args : {std::vector<std::string>{"pause"}, {"status"}}) {
        const auto ran = command(args);
        EXPECT_EQ(ran.status, 1) << args[0] << ran.out;
        EXPECT_EQ(ran.out, "");
        EXPECT_NE(ran.err.find("is held by process " + std::to_string(::getpid()) + " (control_tests), not by the agent"),
                  std::string::npos)
            << ran.err;
        EXPECT_NE(ran.err.find("(pid " + std::to_string(agent->pid()) + ", which holds its lock)"), std::string::npos)
            << ran.err;
    }

    holder.reset();
    ASSERT_TRUE(agent->wait_for_output("was let go and passed to this agent", 20s)) << agent->out();
    const auto paused = command({"pause"});
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(paused.out, "Paused until resumed\n");
    EXPECT_TRUE(status_shows([](json s) { return s["paused"] == true; }));
    EXPECT_EQ(occurrences(agent->out(), held), 1u);
}

TEST_F(ControlledAgent, TheCommandsFindTheAgentWhileTheFileIsBrokenAndBySpellingsOfItsHost) {
    fs::create_directories(agent_.config_file().parent_path());
    auto first = start();
    ASSERT_TRUE(status_shows([](json) { return true; })) << first->out();
    // A command as the user types it: no --port unless given.
    auto bare = [&](std::vector<std::string> args) {
        auto process = agent_.start(std::move(args), environment());
        auto status = process->wait(20s);
        return Ran{status, process->out(), process->err()};
    };

    // Other spellings of 127.0.0.1 are the one server of the lock.
    for (const auto* host : {"localhost", "LOCALHOST", "[::1]", "127.1", "2130706433"}) {
        const auto ran = command({"--host", host, "status", "--json"});
        EXPECT_EQ(ran.status, 0) << host << ran.err;
    }

    test_support::write_file(agent_.config_file(), "[server\nport = 1\n");
    const std::string warning = "Warning: Invalid config file " + agent_.config_file().string() + ": line 1";
    // The one agent that runs; the command line's server when it names one.
    for (const auto& args : {std::vector<std::string>{"status", "--json"},
                             {"--port", std::to_string(server_.port()), "status", "--json"}}) {
        const auto ran = bare(args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.err.find(warning), std::string::npos) << ran.err;
        EXPECT_EQ(json::parse(ran.out.empty() ? "null" : ran.out).value("pid", 0), first->pid());
    }
    const auto listing = bare({"--list-watchers"});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("* X11 window: ok"), std::string::npos) << listing.out;
    EXPECT_NE(listing.err.find(warning), std::string::npos) << listing.err;

    // A second agent for another server (started from a good file): several
    // to choose from.
    fakes::RecordingServer other_server;
    const auto other_port = std::to_string(other_server.port());
    test_support::write_file(agent_.config_file(), "");
    auto second = agent_.start({"--port", other_port}, environment());
    ASSERT_TRUE(wait_until([&] { return bare({"--port", other_port, "status"}).status == 0; }, 20s))
        << second->out();
    test_support::write_file(agent_.config_file(), "[server\nport = 1\n");
    const std::string both = "\n  127.0.0.1:" + std::to_string(std::min(server_.port(), other_server.port())) +
                             " (pid " +
                             std::to_string(server_.port() < other_server.port() ? first->pid() : second->pid()) +
                             ")\n  127.0.0.1:" + std::to_string(std::max(server_.port(), other_server.port()));
    const auto several = bare({"pause"});
    EXPECT_EQ(several.status, 2) << several.err;
    EXPECT_NE(several.err.find("choose one with --host and --port:" + both), std::string::npos) << several.err;
    EXPECT_TRUE(status_shows([](json s) { return s["paused"] == false; }));

    // Another file chooses the agent of the server it names.
    const auto other_file = agent_.home() / "other.toml";
    test_support::write_file(other_file, "[server]\nport = " + other_port + "\n");
    for (const auto& args : {std::vector<std::string>{"-c", other_file.string(), "status", "--json"},
                             {"status", "--json", "-c", other_file.string()}}) {
        const auto chosen = bare(args);
        EXPECT_EQ(chosen.status, 0) << chosen.err;
        EXPECT_EQ(json::parse(chosen.out.empty() ? "null" : chosen.out).value("pid", 0), second->pid());
    }

    // None for the server asked for: the others are named.
    fakes::RecordingServer no_agent;
    const auto none = bare({"--port", std::to_string(no_agent.port()), "status"});
    EXPECT_EQ(none.status, 3);
    EXPECT_NE(none.err.find("No agent runs for the server 127.0.0.1:" + std::to_string(no_agent.port()) +
                            "; agents run for other servers (choose one with --host and --port):" + both),
              std::string::npos)
        << none.err;
}

// No byte that a terminal acts on: escape, BEL, and C1 controls as UTF-8.
bool drives_a_terminal(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) return true;
    }
    return false;
}

TEST_F(ControlledAgent, APeersStringsAreShownEscapedAndKeptInJson) {
    // Whoever answers on the bus writes the strings; no agent runs here.
    const std::string title = "\x1b]0;owned\x07";
    const std::string clear = "\x1b[2J\xc2\x9b" "31m";
    json status = {{"pid", 1},
                   {"server", title},
                   {"server_answers", false},
                   {"server_away_since", clear},
                   {"back_ends", {{"idle", {{"name", nullptr}, {"none_because", clear}}}, {"window", {{"name", title}}}}},
                   {"presence", {title, clear}},
                   {"paused", true},
                   {"paused_until", title},
                   {"kept_rows", 0},
                   {"last_heartbeats", {{"idle", nullptr}, {"window", nullptr}}},
                   {"window", {{"app_id", clear}, {"title", title}, {"sent", nullptr}}}};
    NameHolder holder(bus_address(), plovik::control::bus_name("127.0.0.1", server_.port()), status.dump());

    const auto text = command({"status"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_FALSE(drives_a_terminal(text.out)) << text.out;
    for (const auto* line : {"reporting to \\x1b]0;owned\\x07\n", "  Server: away since \\x1b[2J\\u009b31m\n",
                             "  Idle back end: none: \\x1b[2J\\u009b31m\n", "  Window back end: \\x1b]0;owned\\x07\n",
                             "  Paused: until \\x1b]0;owned\\x07\n"}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
    }
    const auto as_json = command({"status", "--json"});
    ASSERT_EQ(as_json.status, 0);
    EXPECT_EQ(json::parse(as_json.out), status);

    // The listing's reasons: here a display name that carries an escape.
    const auto listing = command({"--list-watchers"}, {{"DISPLAY", title}});
    EXPECT_FALSE(drives_a_terminal(listing.out)) << listing.out;
    EXPECT_NE(listing.out.find("\\x1b]0;owned\\x07"), std::string::npos) << listing.out;
}

// The listing of other agents reads each one's server from its name.
TEST(ControlNames, TheServerIsReadBackFromTheName) {
    for (const auto& host : {"127.0.0.1", "::1", "my-host.example", "_x_2e", "\xc3\xa9t\xc3\xa9"}) {
        const auto read = plovik::control::server_of_bus_name(plovik::control::bus_name(host, 5600));
        ASSERT_TRUE(read) << host;
        EXPECT_EQ(read->host, host);
        EXPECT_EQ(read->port, 5600);
    }
    for (const auto* name : {"com._q7x9.Plovik.Agent.h127_2e0_2e0_2e1.p", "com._q7x9.Plovik.Agent.h_2.p5600",
                             "com._q7x9.Plovik.Agent.h127.p99999", "com._q7x9.Plovik.Agent.x0123456789abcdef.p5600",
                             "com.example.Agent.h127.p5600"}) {
        EXPECT_FALSE(plovik::control::server_of_bus_name(name)) << name;
    }
}

TEST(ControlNames, OneValidBusNamePerServer) {
    const std::vector<std::pair<std::string, std::uint16_t>> servers = {
        {"127.0.0.1", 5600}, {"127.0.0.1", 5700}, {"127_0_0_1", 5600}, {"::1", 5600},
        {"my-host.example", 5600}, {std::string(250, 'a'), 5600}, {std::string(251, 'a'), 5600}};
    // Elements of letters, digits and "_", none led by a digit, 255 characters at most.
    const std::regex valid("([A-Za-z_][A-Za-z0-9_]*)(\\.[A-Za-z_][A-Za-z0-9_]*)+");
    std::set<std::string> names;
    for (const auto& [host, port] : servers) {
        const auto name = plovik::control::bus_name(host, port);
        EXPECT_LE(name.size(), 255u) << host;
        EXPECT_TRUE(std::regex_match(name, valid)) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), servers.size());
    EXPECT_NE(plovik::control::bus_name("127.0.0.1", 5600), "com._q7x9.Plovik");
}

TEST(ControlNames, Durations) {
    const std::pair<const char*, long long> good[] = {{"90s", 90}, {"30m", 1800}, {"1h", 3600}, {"1h30m", 5400},
                                                      {"2d", 172800}};
    for (const auto& [text, seconds] : good) {
        auto parsed = plovik::control::parse_duration(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->count(), seconds) << text;
    }
    for (const auto* text : {"", "90", "s", "1x", "0m", "-5s", "1h 5m", "400d", "99999999999s"}) {
        EXPECT_FALSE(plovik::control::parse_duration(text)) << text;
    }
}

}  // namespace
