// The agent's steady state, many times over: iterations of the X11 window
// watcher, of the X11 idle watcher and of the report path alone, one after
// another on one event loop as the agent runs them, against a heartbeat sink
// that keeps nothing. Before and after each run it prints what the process
// holds: resident memory, its peak, its own pages (RssAnon) and open
// descriptors. It fails (exit status 1) when a run failed an iteration, grew
// its own pages by more than 64 KiB or ended with more descriptors than it
// began with: a leak of a few bytes an iteration shows as megabytes.
//
//   plovik_soak <sink program> [iterations, 100000 by default]
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "tests/support/support.h"
#include "tests/x11/xvfb.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers/x11_screensaver_idle.h"
#include "watchers/src/watchers/x11_window.h"

namespace {

namespace asio = boost::asio;

struct Figures {
    long rss_kib = 0;
    long hwm_kib = 0;
    long anon_kib = 0;
    int descriptors = 0;
};

// Allocator pools and pages touched for the first time; more is a leak.
constexpr long kAllowedAnonGrowthKib = 64;

Figures figures() {
    Figures f;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) f.rss_kib = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) f.hwm_kib = std::stol(line.substr(6));
        if (line.starts_with("RssAnon:")) f.anon_kib = std::stol(line.substr(8));
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) f.descriptors += entry->d_name[0] != '.';
        ::closedir(dir);
        --f.descriptors;  // the directory being read
    }
    return f;
}

// One kind of iteration, repeated: a watcher's, or a window report alone.
asio::awaitable<long> soak(const char* name, std::shared_ptr<watchers::ReportClient> client,
                           std::unique_ptr<watchers::Watcher> watcher, long iterations) {
    auto once = [&]() -> asio::awaitable<bool> {
        if (watcher) co_return (co_await watcher->run_iteration(client)).has_value();
        std::map<std::string, std::string> extra{{"wm_instance", "xterm"}};
        co_return (co_await client->send_active_window_with_extra("XTerm", "shell", std::move(extra))).has_value();
    };
    long failed = 0;
    // Pools and caches fill on the first iterations; growth after them counts.
    for (int i = 0; i < 1000; ++i) failed += !co_await once();
    const Figures start = figures();
    for (long i = 0; i < iterations; ++i) failed += !co_await once();
    const Figures end = figures();
    std::printf("%-7s %7ld iterations, %ld failed   VmRSS %6ld -> %6ld KiB   VmHWM %6ld -> %6ld KiB   "
                "RssAnon %6ld -> %6ld KiB   descriptors %d -> %d\n",
                name, iterations, failed, start.rss_kib, end.rss_kib, start.hwm_kib, end.hwm_kib, start.anon_kib,
                end.anon_kib, start.descriptors, end.descriptors);
    long problems = failed;
    if (end.anon_kib - start.anon_kib > kAllowedAnonGrowthKib) {
        std::printf("soak: %s: RssAnon grew by %ld KiB over %ld iterations (at most %ld allowed)\n", name,
                    end.anon_kib - start.anon_kib, iterations, kAllowedAnonGrowthKib);
        ++problems;
    }
    if (end.descriptors > start.descriptors) {
        std::printf("soak: %s: %d descriptors leaked over %ld iterations\n", name, end.descriptors - start.descriptors,
                    iterations);
        ++problems;
    }
    std::fflush(stdout);
    co_return problems;
}

template <class W>
asio::awaitable<std::unique_ptr<watchers::Watcher>> make(std::shared_ptr<watchers::ReportClient> client) {
    auto watcher = co_await watchers::create_as_watcher<W>(std::move(client));
    if (!watcher) {
        std::fprintf(stderr, "soak: %s\n", watcher.error().full_text().c_str());
        std::exit(1);
    }
    co_return std::move(*watcher);
}

asio::awaitable<long> run(int port, long iterations) {
    watchers::config::Config config;
    config.port = static_cast<std::uint16_t>(port);
    auto client = co_await watchers::ReportClient::create(std::move(config));
    if (!client) {
        std::fprintf(stderr, "soak: %s\n", client.error().full_text().c_str());
        co_return 1;
    }
    long failed = co_await soak("window", *client, co_await make<watchers::x11_window::WindowWatcher>(*client),
                                iterations);
    failed += co_await soak("idle", *client, co_await make<watchers::x11_screensaver_idle::IdleWatcher>(*client),
                            iterations);
    failed += co_await soak("report", *client, nullptr, iterations);
    co_return failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <sink program> [iterations]\n", argv[0]);
        return 2;
    }
    const long iterations = argc > 2 ? std::atol(argv[2]) : 100000;
    if (!plovik::log::install(0)) return 1;  // errors only, as the agent by default

    test_support::TempDir cache;  // for the single-instance lock
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    x11_test::Xvfb xvfb;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    x11_test::DisplayClient display(xvfb.display());
    display.set_active_window(display.create_window({.wm_class = std::string("xterm\0XTerm\0", 12), .title = "shell"}));

    test_support::Process sink({.argv = {argv[1], "0"}, .env = {}, .clear_env = false, .cwd = std::nullopt});
    if (!sink.wait_for_output("port ")) {
        std::fprintf(stderr, "soak: the sink did not start: %s\n", sink.err().c_str());
        return 1;
    }
    const int port = std::atoi(sink.out().substr(sink.out().find("port ") + 5).c_str());

    const Figures before = figures();
    std::printf("start   VmRSS %ld KiB, VmHWM %ld KiB, RssAnon %ld KiB, %d descriptors\n", before.rss_kib,
                before.hwm_kib, before.anon_kib, before.descriptors);
    asio::io_context io;
    auto failed = asio::co_spawn(io, run(port, iterations), asio::use_future);
    io.run();
    return failed.get() == 0 ? 0 : 1;
}
