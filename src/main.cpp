#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "src/config.h"
#include "src/control/commands.h"
#include "src/control/service.h"
#include "src/service_notify.h"
#include "src/session_end.h"
#include "src/stop_signals.h"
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
            // Reasons carry what peers said: shown as the log shows them.
            fmt::print("  {} {}: {}\n", mark ? '*' : ' ', plovik::log::escaped(report.name),
                       plovik::log::escaped(outcome));
        }
        if (!selected) fmt::print("  (none can run in this session)\n");
        any_kind = any_kind || selected;
    }
    if (const auto* presence = client->presence()) {
        fmt::print("\nPresence signals:\n");
        for (const auto& signal : presence->signals()) {
            fmt::print("    {}: {}\n", plovik::log::escaped(signal.name),
                       plovik::log::escaped(signal.reason.value_or("ok")));
        }
    }
    if (any_kind) fmt::print("\n* marks the watcher that would be selected.\n");
    std::fflush(stdout);
    co_return any_kind ? 0 : 1;
}

// A storm of SIGHUPs costs at most one reload in this time.
constexpr auto kReloadPeriod = std::chrono::seconds(1);

// SIGHUP re-reads the configuration file, for as long as the agent runs. One
// reload runs at a time and one more waits: every SIGHUP that comes while
// one is waiting is the same reload, and the next starts a period after the
// last one started.
asio::awaitable<void> reloads(plovik::control::Control& control, asio::signal_set& hangup) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    asio::experimental::channel<void(boost::system::error_code)> waiting(executor, 1);
    auto take_signals = [&]() -> asio::awaitable<void> {
        while (true) {
            co_await hangup.async_wait(asio::use_awaitable);
            waiting.try_send(boost::system::error_code{});  // full: a reload waits already
        }
    };
    auto reload_when_asked = [&]() -> asio::awaitable<void> {
        asio::steady_timer period(executor);
        while (true) {
            co_await waiting.async_receive(asio::use_awaitable);
            period.expires_after(kReloadPeriod);
            control.reload();
            co_await period.async_wait(asio::use_awaitable);
        }
    };
    co_await (take_signals() && reload_when_asked());
}

struct Outcome {
    int status = 0;
};

void log_caught(int signal) { log().warn("Caught {}, shutting down...", signal == SIGTERM ? "SIGTERM" : "SIGINT"); }

asio::awaitable<void> body(std::vector<std::string> arguments, Outcome& outcome) {
    using namespace asio::experimental::awaitable_operators;

    // Installed first, so that a signal at any point of start-up ends the
    // program as it does later: one line, status 0.
    plovik::stop_signals::StopSignals stop(co_await asio::this_coro::executor);
    // Taken from the start too: a reload asked for during start-up waits for
    // the reloading, instead of ending the program by the default action.
    asio::signal_set hangup(co_await asio::this_coro::executor, SIGHUP);

    std::vector<const char*> argv;
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    plovik::control::Command command;
    auto settings = plovik::config::from_cli(static_cast<int>(argv.size()), argv.data(), &command);
    if (!settings) {
        if (const auto* exit = std::get_if<plovik::config::CliExit>(&settings.error())) {
            outcome.status = exit->status;
        } else {
            fmt::print(stderr, "Error: {}\n", std::get<plovik::Error>(settings.error()).debug_report());
            outcome.status = 1;
        }
        co_return;
    }
    if (command.kind != plovik::control::Command::Kind::None) {
        // Ctrl-C ends a command that waits, with the status a shell gives
        // a program ended by the signal.
        auto ran = co_await (plovik::control::run_command(command, *settings) || stop.asked());
        outcome.status = stop.caught() ? 128 + *stop.caught() : std::get<0>(ran);
        co_return;
    }
    if (settings->list_watchers) {
        auto listed = co_await (list_watchers(std::move(*settings)) || stop.asked());
        if (stop.caught()) {
            log_caught(*stop.caught());
            co_return;
        }
        outcome.status = std::get<0>(listed);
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
    // Nothing to watch is the first thing to mend, and then the server is
    // worth neither a connection nor a word.
    auto watchable =
        co_await (watchers::any_can_run(watchers::ReportClient::offline(*settings)) || stop.asked());
    if (stop.caught()) {
        log_caught(*stop.caught());
        co_return;
    }
    if (!std::get<0>(watchable)) {
        outcome.status = 1;
        co_return;
    }
    co_await (plovik::config::settle_api_key(*settings) || stop.asked());
    if (stop.caught()) {
        log_caught(*stop.caught());
        co_return;
    }

    auto made = co_await (watchers::ReportClient::create(std::move(*settings)) || stop.asked());
    if (stop.caught()) {
        log_caught(*stop.caught());
        co_return;
    }
    auto& client = std::get<0>(made);
    if (!client) {
        fmt::print(stderr, "Error: {}\n", client.error().debug_report());
        outcome.status = 1;
        co_return;
    }

    // A lock, an unlock or an inhibitor counts when it is heard. The report
    // client owns the presence, so it outlives every call.
    (*client)->set_presence(co_await watchers::presence::Presence::open(
        (*client)->config(), [reporter = client->get()] { reporter->wake_idle(); }));
    // Only a running agent holds logind's inhibitor for sleep, not a listing.
    if (auto* presence = (*client)->presence(); presence != nullptr && presence->sleep() != nullptr) {
        presence->sleep()->report_to(*client);
    }
    // Before any watcher reports: a pause kept from an earlier run holds at once.
    // Named, with the arguments taken by reference (reloads run only while
    // this body does): g++ 12 destroys a lambda that is a temporary of an
    // expression with co_await twice, and so frees twice what its copy owns.
    const plovik::control::Control::Reread reread = [&arguments]() { return plovik::config::reread(arguments); };
    auto control = co_await plovik::control::Control::start(*client, reread);
    plovik::service_notify::send("READY=1");

    auto first = co_await ((watcher_task(*client, watchers::WatcherType::Idle) &&
                            watcher_task(*client, watchers::WatcherType::ActiveWindow)) ||
                           stop.asked() || reloads(*control, hangup) || plovik::session_end::display_gone(**client));
    control->close();
    if (stop.caught()) {
        log_caught(*stop.caught());
    } else if (first.index() == 3) {
        log().warn("{}", std::get<3>(first));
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
    // The settings are read from a copy: a key given with --api-key is
    // hidden at once from the process's own arguments.
    std::vector<std::string> arguments(argv, argv + argc);
    plovik::config::hide_api_key(argc, argv);
    Outcome outcome;
    std::exception_ptr failure;
    asio::co_spawn(*io, body(std::move(arguments), outcome), [&](std::exception_ptr e) {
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
