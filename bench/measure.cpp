#include "bench/measure.h"

#include <dirent.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

namespace bench {
namespace {

[[noreturn]] void usage(std::string_view workloads) {
    std::fprintf(stderr, "usage: --workload {%.*s} [--warmup N] [--per-batch N] [--port N] [--seconds S]\n",
                 static_cast<int>(workloads.size()), workloads.data());
    std::exit(2);
}

template <class T>
bool parse_number(std::string_view text, T& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool is_workload(std::string_view name, std::string_view workloads) {
    while (!workloads.empty()) {
        const auto bar = workloads.find('|');
        if (workloads.substr(0, bar) == name) return true;
        if (bar == std::string_view::npos) break;
        workloads.remove_prefix(bar + 1);
    }
    return false;
}

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS", "RssAnon").
long status_kib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

long open_descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

void print_figure(std::string_view name, long value) {
    std::printf("figure %.*s %ld\n", static_cast<int>(name.size()), name.data(), value);
}

}  // namespace

Options parse_options(int argc, char** argv, std::string_view workloads) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) usage(workloads);
        const std::string_view flag = argv[i];
        const std::string_view value = argv[i + 1];
        bool ok = true;
        if (flag == "--workload") options.workload = value;
        else if (flag == "--warmup") ok = parse_number(value, options.warmup);
        else if (flag == "--per-batch") ok = parse_number(value, options.per_batch) && options.per_batch > 0;
        else if (flag == "--port") ok = parse_number(value, options.port);
        else if (flag == "--seconds") ok = parse_number(value, options.seconds);
        else if (flag == "--rows") ok = parse_number(value, options.rows) && options.rows > 0;
        else ok = false;
        if (!ok) usage(workloads);
    }
    if (!is_workload(options.workload, workloads)) usage(workloads);
    return options;
}

Recorder::Sample Recorder::sample() {
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {static_cast<std::int64_t>(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec, usage.ru_nvcsw};
}

Recorder::Recorder()
    : rss_before_kib_(status_kib("VmRSS")), anon_before_kib_(status_kib("RssAnon")), fds_before_(open_descriptors()) {
    std::printf("ready\n");
    std::fflush(stdout);
}

bool Recorder::next_batch() {
    std::string command;
    if (!std::getline(std::cin, command) || command != "b") return false;
    batch_start_ = sample();
    return true;
}

void Recorder::batch_done(long iterations) {
    const Sample end = sample();
    iterations_ += iterations;
    const auto per_iteration = [&](double total) { return total / static_cast<double>(iterations); };
    std::printf("batch %.1f %.4f\n", per_iteration(static_cast<double>(end.cpu_ns - batch_start_.cpu_ns)),
                per_iteration(static_cast<double>(end.voluntary_switches - batch_start_.voluntary_switches)));
    std::fflush(stdout);
}

void Recorder::finish(long errors) const {
    print_figure("iterations", iterations_);
    print_figure("errors", errors);
    print_figure("rss_before_kib", rss_before_kib_);
    print_figure("rss_after_kib", status_kib("VmRSS"));
    print_figure("anon_before_kib", anon_before_kib_);
    print_figure("anon_after_kib", status_kib("RssAnon"));
    print_figure("hwm_kib", status_kib("VmHWM"));
    print_figure("fds_before", fds_before_);
    print_figure("fds_after", open_descriptors());
    std::fflush(stdout);
}

}  // namespace bench
