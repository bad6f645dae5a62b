// The agent's one thread never waits on what is outside the process: a name
// service that never answers, a storm of SIGHUPs, and a key on the command
// line is not left for other users to read. The program runs again in a
// private network and mount namespace whose resolv.conf names an address of
// its own lo, where a socket takes every query and answers none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kv-client/http_connection.h"
#include "src/config.h"
#include "tests/agent/agent.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/session_bus.h"
#include "tests/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using test_support::occurrences;
using test_support::wait_until;

constexpr const char* kNameServer = "10.1.2.53";
// A name only the silent name server could answer for.
constexpr const char* kFarName = "far.test";

// When each window heartbeat reached the server, as the test saw them come.
class Arrivals {
public:
    explicit Arrivals(const fakes::RecordingServer& server) : server_(server) {}

    const std::vector<Clock::time_point>& poll() {
        std::size_t beats = 0;
        for (const auto& r : server_.requests()) {
            if (r.target.find("kv-watcher-window_") == std::string::npos ||
                r.target.find("/heartbeat?") == std::string::npos)
                continue;
            ++beats;
            last_body_ = r.body;
        }
        while (times_.size() < beats) times_.push_back(Clock::now());
        return times_;
    }
    // Until `more` heartbeats have come after those seen so far, each within
    // `gap` of the one before (the first of the start of the wait).
    ::testing::AssertionResult keep_their_period(std::size_t more, Clock::duration gap) {
        const std::size_t target = poll().size() + more;
        auto last = Clock::now();
        while (true) {
            const auto& times = poll();
            if (!times.empty() && times.back() > last) last = times.back();
            if (times.size() >= target) return ::testing::AssertionSuccess();
            if (Clock::now() - last > gap) {
                return ::testing::AssertionFailure()
                       << "no window heartbeat for "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count() << " ms";
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    const std::string& last_body() const { return last_body_; }

private:
    const fakes::RecordingServer& server_;
    std::vector<Clock::time_point> times_;
    std::string last_body_;
};

// The threads of the process, or those of them looking a name up.
std::size_t threads(int pid, bool only_lookups = false) {
    std::size_t found = 0;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        if (!only_lookups || test_support::read_file(task.path() / "comm") == "name lookup\n") ++found;
    }
    return found;
}
std::size_t lookups(int pid) { return threads(pid, true); }

// The real agent under a private X server with one focused window, on a
// private session bus, reporting to a recording server on loopback.
class LoopAgent : public test_support::SessionBusFixture {
protected:
    LoopAgent() {
        display_.set_active_window(display_.create_window({.wm_class = "term\0Term\0"s, .title = "shell"}));
        std::filesystem::create_directories(agent_.config_file().parent_path());
    }

    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"DISPLAY", xvfb_.display()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
                {"XDG_STATE_HOME", (agent_.home() / "state").string()}};
    }

    std::unique_ptr<test_support::Process> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--port", std::to_string(server_.port()), "-vv"});
        return agent_.start(std::move(args), environment());
    }

    // A command to the agent for the server, with its exit status if it
    // ended within the deadline.
    std::optional<int> command(std::vector<std::string> args, std::chrono::milliseconds deadline) {
        args.insert(args.begin(), {"--port", std::to_string(server_.port())});
        auto process = agent_.start(std::move(args), environment());
        return process->wait(deadline);
    }

    void write_rule(const std::string& title, const std::string& before = "") {
        test_support::write_file(agent_.config_file(), before + "[[plovik.filters]]\nmatch-app-id = \"Term\"\n"
                                                                "replace-title = \"" + title + "\"\n");
    }

    bool sent_title(const std::string& title) {
        return wait_until([&] {
            arrivals_.poll();
            return arrivals_.last_body().find("\"title\":\"" + title + "\"") != std::string::npos;
        }, 20s);
    }

    x11_test::Xvfb xvfb_;
    x11_test::DisplayClient display_{xvfb_.display()};
    agent_test::Agent agent_;
    fakes::RecordingServer server_;
    Arrivals arrivals_{server_};
};

TEST_F(LoopAgent, ANameServiceThatNeverAnswersHoldsUpNeitherTheReloadNorTheCommands) {
    {
        // The premise: a lookup of the name does not come back.
        test_support::Process::Options options;
        options.argv = {"getent", "ahosts", kFarName};
        test_support::Process lookup(options);
        ASSERT_FALSE(lookup.wait(2s).has_value()) << "the name service answered: " << lookup.out();
    }
    write_rule("one");
    auto agent = start();
    ASSERT_TRUE(sent_title("one")) << agent->out();

    // The new server address needs a restart; the rest is reloaded at once.
    write_rule("two", "[server]\nhost = \""s + kFarName + "\"\n");
    agent->signal(SIGHUP);
    EXPECT_TRUE(arrivals_.keep_their_period(5, 3s)) << agent->out();
    EXPECT_TRUE(sent_title("two")) << agent->out();
    EXPECT_EQ(lookups(agent->pid()), 0u) << "a reload looks no name up";
    EXPECT_NE(agent->out().find("The server address changed to "s + kFarName + ":" +
                                std::to_string(server_.port())),
              std::string::npos)
        << agent->out();

    // A blocked lookup would take the resolver's whole 150 s; the limit
    // leaves room for a loaded machine under the sanitizers.
    EXPECT_EQ(command({"status", "--host", "127.0.0.1"}, 3s), 0);
    // For the name in the file no agent runs; the bus name is made from the
    // host as written, with nothing to look up.
    EXPECT_EQ(command({"status"}, 3s), 3);
    EXPECT_EQ(command({"status", "--host", kFarName}, 3s), 3);
    EXPECT_TRUE(arrivals_.keep_their_period(2, 3s)) << agent->out();
}

// Without a key, whether the server is this machine decides whether the
// local server's own key is sent: the start waits for the name's answer, a
// bounded time, and a signal ends it meanwhile.
TEST_F(LoopAgent, AStartWaitingForANameEndsAtASignal) {
    auto agent = agent_.start({"--host", kFarName, "-vv"}, environment());
    ASSERT_TRUE(wait_until([&] { return lookups(agent->pid()) == 1; }, 20s)) << agent->out();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(3s), 0) << agent->out();
}

// A server under a name that never answers: the request waits for the name
// off the loop, and the end of the agent waits for neither.
TEST_F(LoopAgent, ARequestWaitingForANameHoldsUpNotTheEnd) {
    auto agent = agent_.start({"--host", kFarName, "--api-key", "k3y", "-vv"}, environment());
    // The loop, the key's warning and the first request's lookup.
    ASSERT_TRUE(wait_until([&] { return threads(agent->pid()) >= 3; }, 20s)) << agent->out();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(3s), 0) << agent->out();
}

// The warning for a key in clear text waits on a name's answer, not the agent.
TEST_F(LoopAgent, AKeyForANamedOtherMachineIsWarnedAboutOnceTheNameAnswers) {
    auto agent = agent_.start({"--host", "remote.test", "--api-key", "k3y", "-v"}, environment());
    EXPECT_TRUE(agent->wait_for_output("The API key crosses the network to remote.test unencrypted", 20s))
        << agent->out();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << agent->out();
}

boost::asio::awaitable<void> post_into(kv_client::http::Client& client, std::string url,
                                      std::optional<plovik::Result<kv_client::http::Answer>>& got) {
    got = co_await client.post(url, "{}");
}

// The request's own time limit covers the lookup of its server's name.
TEST(NameLookup, ARequestToANameWithoutAnAnswerEndsAtItsTimeLimit) {
    boost::asio::io_context io;
    const auto origin = kv_client::url::http_origin(kFarName, 5600);
    ASSERT_TRUE(origin);
    auto client = kv_client::http::Client::create(io.get_executor(), *origin, {}, std::nullopt, nullptr, 300ms);
    ASSERT_TRUE(client);
    std::optional<plovik::Result<kv_client::http::Answer>> got;
    const auto began = Clock::now();
    boost::asio::co_spawn(io, post_into(**client, origin->text + "/api/0/info", got), boost::asio::detached);
    io.run();
    ASSERT_TRUE(got && !*got);
    EXPECT_NE(got->error().full_text().find("operation timed out"), std::string::npos) << got->error().full_text();
    EXPECT_LT(Clock::now() - began, 5s);
}

TEST(NameLookup, ANameWithoutAnAnswerCountsAsRemoteAtTheLimit) {
    const auto began = Clock::now();
    EXPECT_FALSE(test_support::run_async<bool>([] { return plovik::config::is_local(kFarName, 200ms); }));
    // The lookup's thread is left to itself: neither the answer nor the loop's end waits for it.
    EXPECT_LT(Clock::now() - began, 5s);
    EXPECT_GE(Clock::now() - began, 200ms) << "the limit itself was waited for";
}

// The service manager's socket is a peer too: one whose queue is full
// (it reads nothing) costs the agent its lines, not its loop.
TEST_F(LoopAgent, AServiceManagerThatReadsNothingHoldsUpNothing) {
    test_support::TempDir dir;
    const auto path = (dir.path() / "notify").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto* at = reinterpret_cast<const sockaddr*>(&address);
    const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(manager, at, sizeof address), 0) << std::strerror(errno);
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    while (::sendto(filler, "X", 1, MSG_DONTWAIT, at, sizeof address) == 1) {
    }
    ASSERT_EQ(errno, EAGAIN);

    auto agent = agent_.start({"--port", std::to_string(server_.port()), "-v"}, [&] {
        auto env = environment();
        env["NOTIFY_SOCKET"] = path;
        return env;
    }());
    EXPECT_TRUE(arrivals_.keep_their_period(3, 20s)) << agent->out();
    EXPECT_TRUE(arrivals_.keep_their_period(3, 3s)) << agent->out();
    EXPECT_NE(agent->out().find("Could not notify the service manager: "), std::string::npos) << agent->out();
    ::close(filler);
    ::close(manager);
}

TEST_F(LoopAgent, AStormOfHangupsCostsAReloadAPeriodAndTheLastIsApplied) {
    write_rule("one");
    auto agent = start();
    ASSERT_TRUE(sent_title("one")) << agent->out();

    write_rule("two");
    const auto began = Clock::now();
    for (int i = 0; i < 10000; ++i) ::kill(agent->pid(), SIGHUP);
    EXPECT_TRUE(arrivals_.keep_their_period(5, 3s)) << agent->out();
    ASSERT_TRUE(sent_title("two")) << agent->out();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
    const auto reloads = occurrences(agent->out(), "] Reloaded the configuration: ");
    EXPECT_GE(reloads, 1u);
    EXPECT_LE(reloads, static_cast<std::size_t>(seconds) + 2) << "in " << seconds << " s";
    EXPECT_TRUE(agent->running());
}

TEST_F(LoopAgent, AKeyOnTheCommandLineIsNotLeftInTheProcessArguments) {
    const std::vector<std::vector<std::string>> ways = {{"--api-key", "s3cret-apart"}, {"--api-key=s3cret-joined"}};
    for (const auto& way : ways) {
        const std::string key = way.back().substr(way.back().find("s3cret"));
        SCOPED_TRACE(key);
        auto agent = start(way);
        // The key is still the agent's: its requests carry it.
        ASSERT_TRUE(wait_until([&] {
            const auto requests = server_.requests();
            return std::any_of(requests.begin(), requests.end(), [&](const fakes::RecordedRequest& r) {
                return r.header("authorization") == "Bearer " + key;
            });
        }, 20s)) << agent->out();
        const auto arguments = test_support::read_file("/proc/" + std::to_string(agent->pid()) + "/cmdline");
        EXPECT_EQ(arguments.find("s3cret"), std::string::npos) << arguments;
        EXPECT_NE(arguments.find("--api-key"), std::string::npos) << arguments;
        // A reload still reads the command line.
        agent->signal(SIGHUP);
        EXPECT_TRUE(agent->wait_for_output("] Reloaded the configuration: ", 20s)) << agent->out();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait(), 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = test_support::rerun_in_network_namespace(
            argc, argv, kNameServer, "127.0.0.1 localhost\n::1 localhost\n"s + kNameServer + " remote.test\n",
            {{"resolv.conf", "nameserver "s + kNameServer + "\noptions timeout:30 attempts:5\n"},
             {"nsswitch.conf", "hosts: files dns\n"}}))
        return *status;
    // Takes every query and answers none, for as long as the tests run.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, kNameServer, &address.sin_addr);
    if (silent < 0 || ::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "No silent name server at %s: %s\n", kNameServer, std::strerror(errno));
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
