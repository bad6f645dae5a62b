// Runs one of the agent's workloads many times in-process, on one
// single-threaded event loop as the agent does, and prints its own figures.
//
//   window       run_iteration of the X11 window watcher, heartbeat included
//   window-changing  the same, the window given a new title before each (retitle.h)
//   idle         run_iteration of the screen-saver idle watcher, heartbeat included
//   report-none  send_active_window_with_extra alone, 20 filter rules, none matching
//   report-last  the same, the last of the 20 rules matching and rewriting the title
//   spool-keep   send_active_window_with_extra while the server refuses connections:
//                each heartbeat is kept in the spool (merged into its row)
//   spool-fill   --rows kept rows for the sink's server, for the agent to deliver
//
// The server is the sink on 127.0.0.1 --port; DISPLAY names the X server.

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/measure.h"
#include "bench/retitle.h"
#include "common/log.h"
#include "kv-client/spool.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers/x11_screensaver_idle.h"
#include "watchers/src/watchers/x11_window.h"

namespace {

namespace asio = boost::asio;
using watchers::ReportClient;
using watchers::config::Filter;

using bench::kReportApp;
using bench::kReportInstance;
using bench::kReportTitle;

struct Rule {
    const char* app = nullptr;
    const char* title = nullptr;
    const char* replace_app = nullptr;
    const char* replace_title = nullptr;
};

// Rules a user might keep: hide private windows, shorten editor titles,
// rename applications. The first nineteen never match the reported window.
constexpr Rule kRules[] = {
    {"firefox(-esr)?", ".*Private Browsing.*", nullptr, nullptr},
    {"[Cc]hromium", ".*Incognito.*", nullptr, nullptr},
    {"Slack", nullptr, nullptr, "Slack"},
    {nullptr, ".*\\bbank\\b.*", nullptr, nullptr},
    {"org\\.gnome\\.Nautilus", nullptr, "Files", nullptr},
    {nullptr, "(?i).*password.*", nullptr, nullptr},
    {"[Cc]ode", "(.*) - Visual Studio Code", nullptr, "$1"},
    {"thunderbird", nullptr, nullptr, "Mail"},
    {nullptr, ".*\\.pdf — Document Viewer", nullptr, nullptr},
    {"KeePassXC", nullptr, nullptr, nullptr},
    {"Signal", nullptr, nullptr, "Signal"},
    {nullptr, ".*[Pp]rivate.*", nullptr, nullptr},
    {"libreoffice-(writer|calc)", "(.*) - LibreOffice (.*)", "LibreOffice", "$2: $1"},
    {"mpv", nullptr, nullptr, "Video"},
    {nullptr, ".*@gmail\\.com.*", nullptr, nullptr},
    {"gnome-terminal-server", "(\\w+)@(\\w+): (.*)", nullptr, "$3"},
    {"Steam", nullptr, "Games", nullptr},
    {nullptr, ".*— Zoom Meeting", nullptr, nullptr},
    {"org\\.kde\\.dolphin", "(.*) — Dolphin", "Files", "$1"},
};
constexpr Rule kLastNotMatching{"XTerm", ".* — emacs .*", nullptr, nullptr};
constexpr Rule kLastMatching{"XTerm", "(.*) — vim (.*)", nullptr, "vim $2"};

plovik::Result<std::optional<watchers::config::Regex>> regex(const char* pattern) {
    if (pattern == nullptr) return std::optional<watchers::config::Regex>();
    return watchers::config::string_to_regex(std::string(pattern));
}

std::optional<std::string> text(const char* value) {
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::vector<Filter> filters(bool last_matches) {
    std::vector<Filter> out;
    auto add = [&](const Rule& rule) {
        auto app = regex(rule.app);
        auto title = regex(rule.title);
        if (!app || !title) {
            std::fprintf(stderr, "bad benchmark rule\n");
            std::exit(1);
        }
        out.push_back(Filter{*app, *title, text(rule.replace_app), text(rule.replace_title)});
    };
    for (const Rule& rule : kRules) add(rule);
    add(last_matches ? kLastMatching : kLastNotMatching);
    return out;
}

// A port on 127.0.0.1 that refuses connections for as long as the program runs.
std::uint16_t refusing_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        std::fprintf(stderr, "driver: no port to refuse connections on\n");
        std::exit(1);
    }
    return ntohs(addr.sin_port);  // bound, never listening; the descriptor stays open
}

// Fills the spool with rows for the sink's server, one row each (their
// titles differ), for the agent that bench/run starts on it afterwards.
int fill(const bench::Options& options) {
    const auto path = kv_client::Spool::default_path();
    if (!path) return 1;
    auto spool = kv_client::Spool::open(*path, "127.0.0.1:" + std::to_string(options.port), 64u << 20);
    if (!spool) {
        std::fprintf(stderr, "driver: %s\n", spool.error().full_text().c_str());
        return 1;
    }
    kv_models::Event event;
    event.timestamp = kv_models::now_utc() - std::chrono::seconds(options.rows + 3600);
    event.data.emplace("app", kReportApp);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string bucket = std::string("kv-watcher-window_") + host;
    for (long i = 0; i < options.rows; ++i) {
        event.timestamp += std::chrono::seconds(1);
        event.data.insert_or_assign("title", std::string(kReportTitle) + " " + std::to_string(i));
        if (!(*spool)->keep(bucket, "currentwindow", event, 2.0)) return 1;
    }
    std::printf("figure rows %ld\n", options.rows);
    return 0;
}

asio::awaitable<int> run(bench::Options options) {
    watchers::config::Config config;
    config.port = static_cast<std::uint16_t>(options.port);
    if (options.workload == "spool-keep") config.port = refusing_port();
    if (options.workload.starts_with("report-")) config.filters = filters(options.workload == "report-last");

    auto created = co_await ReportClient::create(std::move(config));
    if (!created) {
        std::fprintf(stderr, "driver: %s\n", created.error().full_text().c_str());
        co_return 1;
    }
    std::shared_ptr<ReportClient> client = std::move(*created);
    // Until the delivery task has made the buckets, heartbeats are held and
    // sent later in one go: wait for it, so that every measured iteration
    // posts its heartbeat as the floor does.
    if (options.workload != "spool-keep") {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (client->delivering() && std::chrono::steady_clock::now() < deadline) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    std::unique_ptr<watchers::Watcher> watcher;
    if (options.workload.starts_with("window")) {
        auto made = co_await watchers::create_as_watcher<watchers::x11_window::WindowWatcher>(client);
        if (made) watcher = std::move(*made);
    } else if (options.workload == "idle") {
        auto made = co_await watchers::create_as_watcher<watchers::x11_screensaver_idle::IdleWatcher>(client);
        if (made) watcher = std::move(*made);
    }
    if (!watcher && !options.workload.starts_with("report-") && options.workload != "spool-keep") {
        std::fprintf(stderr, "driver: the %s watcher cannot run here\n", options.workload.c_str());
        co_return 1;
    }

    std::optional<bench::Retitler> retitler;
    if (options.workload == "window-changing") retitler.emplace();
    // One iteration as the agent's loop or a watcher makes it.
    auto once = [&]() -> asio::awaitable<bool> {
        if (retitler && !retitler->next()) co_return false;
        if (watcher) co_return (co_await watcher->run_iteration(client)).has_value();
        // spool-keep: the same window each time, as the agent reports it, kept.
        if (options.workload == "spool-keep") {
            std::map<std::string, std::string> extra{{"wm_instance", kReportInstance}};
            auto kept = co_await client->send_active_window_with_extra(kReportApp, kReportTitle, std::move(extra));
            co_return kept.has_value() && client->kept_rows() > 0;
        }
        std::map<std::string, std::string> extra{{"wm_instance", kReportInstance}};
        co_return (co_await client->send_active_window_with_extra(kReportApp, kReportTitle, std::move(extra))).has_value();
    };

    long errors = 0;
    for (long i = 0; i < options.warmup; ++i) errors += (co_await once()) ? 0 : 1;
    bench::Recorder recorder;
    while (recorder.next_batch()) {
        for (long i = 0; i < options.per_batch; ++i) errors += (co_await once()) ? 0 : 1;
        recorder.batch_done(options.per_batch);
    }
    recorder.finish(errors);
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options = bench::parse_options(
        argc, argv, "window|window-changing|idle|report-none|report-last|spool-keep|spool-fill");
    // The agent's own logging at its default verbosity: errors only. The
    // spool's one line about the server would come before "ready" on the
    // output that bench/run reads, so spool-keep logs nothing.
    if (options.workload != "spool-keep") {
        if (auto installed = plovik::log::install(0); !installed) return 1;
    }
    if (options.workload == "spool-fill") return fill(options);
    asio::io_context io;
    // The spool's delivery task runs on by itself, as in the agent: the loop
    // is stopped once the workload is done.
    int status = 1;
    asio::co_spawn(io, run(options), [&](std::exception_ptr failure, int result) {
        status = failure ? 1 : result;
        io.stop();
    });
    io.run();
    return status;
}
