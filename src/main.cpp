#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "src/config.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers.h"
#include "watchers/src/watchers/presence.h"

namespace asio = boost::asio;

namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("plovik");
    return logger;
}

long long whole_seconds(std::chrono::nanoseconds span) {
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

// A watcher task that ends (no back end of its kind, or a failure) leaves the
// other kind reporting; the program ends when both have ended.
asio::awaitable<void> watcher_task(std::shared_ptr<watchers::ReportClient> client, watchers::WatcherType type) {
    try {
        co_await watchers::run_first_supported(std::move(client), type);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;  // stopped by the program, not a failure
        log().error("The {} watcher task failed: {}", watchers::display(type), e.what());
    } catch (const std::exception& e) {
        log().error("The {} watcher task failed: {}", watchers::display(type), e.what());
    }
}

// Tells a service manager that started us with Type=notify that we are up.
void notify_ready() {
    const char* socket_path = std::getenv("NOTIFY_SOCKET");
    if (socket_path == nullptr || (socket_path[0] != '/' && socket_path[0] != '@')) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socket_path);
    if (length >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, socket_path, length);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    static constexpr char kReady[] = "READY=1";
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (::sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), size) < 0) {
        log().warn("Could not notify the service manager: {}", plovik::errno_text(errno));
    }
    ::close(fd);
}

// Every candidate of both kinds with "ok" or why it cannot run; 0 when at
// least one kind has one that works, as the agent then runs.
asio::awaitable<int> list_watchers(watchers::config::Config settings) {
    auto client = watchers::ReportClient::offline(std::move(settings));
    client->set_presence(co_await watchers::presence::Presence::open(client->config()));
    bool any_kind = false;
    for (auto type : {watchers::WatcherType::Idle, watchers::WatcherType::ActiveWindow}) {
        const auto reports = co_await watchers::probe_candidates(client, type);
        fmt::print("{}{} watchers, in the order they are tried:\n", type == watchers::WatcherType::Idle ? "" : "\n",
                   type == watchers::WatcherType::Idle ? "Idle" : "Window");
        bool selected = false;
        for (const auto& report : reports) {
            // A back end that a running agent holds works; the listing only
            // says so and leaves it alone.
            const bool works = !report.reason || report.in_use;
            const bool mark = !selected && works;
            selected = selected || mark;
            const std::string outcome = report.in_use ? "in use by the running agent" : report.reason.value_or("ok");
            fmt::print("  {} {}: {}\n", mark ? '*' : ' ', report.name, outcome);
        }
        if (!selected) fmt::print("  (none can run in this session)\n");
        any_kind = any_kind || selected;
    }
    if (const auto* presence = client->presence()) {
        fmt::print("\nPresence signals:\n");
        for (const auto& signal : presence->signals()) {
            fmt::print("    {}: {}\n", signal.name, signal.reason.value_or("ok"));
        }
    }
    if (any_kind) fmt::print("\n* marks the watcher that would be selected.\n");
    std::fflush(stdout);
    co_return any_kind ? 0 : 1;
}

struct Outcome {
    int status = 0;
};

asio::awaitable<void> body(int argc, char** argv, Outcome& outcome) {
    using namespace asio::experimental::awaitable_operators;

    auto settings = plovik::config::from_cli(argc, argv);
    if (!settings) {
        if (const auto* exit = std::get_if<plovik::config::CliExit>(&settings.error())) {
            outcome.status = exit->status;
        } else {
            fmt::print(stderr, "Error: {}\n", std::get<plovik::Error>(settings.error()).debug_report());
            outcome.status = 1;
        }
        co_return;
    }
    if (settings->list_watchers) {
        outcome.status = co_await list_watchers(std::move(*settings));
        co_return;
    }
    const auto host = settings->client_host();
    if (settings->no_server) {
        log().warn("Not sending to server {}:{}", host, settings->port);
    } else {
        log().info("Sending to server {}:{}", host, settings->port);
    }
    log().info("Idle timeout: {} seconds", whole_seconds(settings->idle_timeout));
    log().info("Idle polling period: {} seconds", whole_seconds(settings->poll_time_idle));
    log().info("Window polling period: {} seconds", whole_seconds(settings->poll_time_window));

    auto client = co_await watchers::ReportClient::create(std::move(*settings));
    if (!client) {
        fmt::print(stderr, "Error: {}\n", client.error().debug_report());
        outcome.status = 1;
        co_return;
    }

    (*client)->set_presence(co_await watchers::presence::Presence::open((*client)->config()));
    notify_ready();

    // Installed before either task runs, so a signal always ends the program cleanly.
    asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
    auto first = co_await ((watcher_task(*client, watchers::WatcherType::Idle) &&
                            watcher_task(*client, watchers::WatcherType::ActiveWindow)) ||
                           signals.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
        log().warn("Caught {}, shutting down...", std::get<1>(first) == SIGTERM ? "SIGTERM" : "SIGINT");
    } else {
        // Nothing can be observed: a failure, so that a service manager tries
        // again once the session is ready.
        outcome.status = 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A log reader that goes away (the program the output was piped into has
    // ended) must not end the agent: writing the log then just fails.
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<asio::io_context> io;
    try {
        io = std::make_unique<asio::io_context>(1);
    } catch (const std::exception& e) {
        fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
        return 1;
    }
    Outcome outcome;
    std::exception_ptr failure;
    asio::co_spawn(*io, body(argc, argv, outcome), [&](std::exception_ptr e) {
        failure = e;
        io->stop();
    });
    io->run();
    io.reset();  // whatever is still pending is destroyed here, before exit
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            fmt::print(stderr, "Error: {}\n", e.what());
        }
        return 1;
    }
    return outcome.status;
}
