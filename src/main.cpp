#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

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

namespace asio = boost::asio;

namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("plovik");
    return logger;
}

long long whole_seconds(std::chrono::nanoseconds span) {
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

// A watcher task ends the program whichever way it ends, a failure included.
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

    // Installed before either task runs, so a signal always ends the program cleanly.
    asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
    auto first = co_await (watcher_task(*client, watchers::WatcherType::Idle) ||
                           watcher_task(*client, watchers::WatcherType::ActiveWindow) ||
                           signals.async_wait(asio::use_awaitable));
    if (first.index() == 2) {
        log().warn("Caught {}, shutting down...", std::get<2>(first) == SIGTERM ? "SIGTERM" : "SIGINT");
    }
}

}  // namespace

int main(int argc, char** argv) {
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
