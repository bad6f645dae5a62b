#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What the benchmark programs measure of themselves. bench/run drives them
// batch by batch over standard input, so that the agent's batches and the
// floor's alternate and meet the same moments of a noisy machine.
namespace bench {

// The window of the report workloads: the driver hands it to the report
// client, the floor posts what the client sends for it.
inline constexpr const char* kReportApp = "XTerm";
inline constexpr const char* kReportTitle = "user@desk: ~/src/plovik — vim bench/driver.cpp";
inline constexpr const char* kReportInstance = "xterm";
// The title once the last of the driver's rules ("(.*) — vim (.*)" to
// "vim $2") has rewritten it.
inline constexpr const char* kRewrittenTitle = "vim bench/driver.cpp";

struct Options {
    std::string workload;
    long warmup = 100;      // iterations before anything is measured
    long per_batch = 1000;  // iterations per batch
    int port = 0;           // the sink server on 127.0.0.1
    double seconds = 30;    // how long the periodic workload runs
    long rows = 100000;     // how many rows spool-fill keeps
};

// --workload W --warmup N --per-batch N --port N --seconds S --rows N; exits with a
// usage message on anything else.
Options parse_options(int argc, char** argv, std::string_view workloads);

// After the warm-up: prints "ready" and takes the figures before the first
// batch. Then each line "b" on standard input asks for one batch, answered
// with "batch <CPU ns per iteration> <wake-ups per iteration>"; "q" or the
// end of input ends it with "figure <name> <value>" lines: memory and open
// descriptors before and after the batches, peak memory, failed iterations.
class Recorder {
public:
    Recorder();
    // Waits for the next command: true when a batch is to run now.
    bool next_batch();
    void batch_done(long iterations);
    void finish(long errors) const;

private:
    struct Sample {
        std::int64_t cpu_ns = 0;
        long voluntary_switches = 0;
    };
    static Sample sample();

    long rss_before_kib_;
    long anon_before_kib_;
    long fds_before_;
    Sample batch_start_{};
    long iterations_ = 0;
};

// Runs the warm-up and then the batches that bench/run asks for; the
// iteration returns false when it failed.
template <class Iteration>
void run_batches(const Options& options, Iteration&& iteration) {
    long errors = 0;
    for (long i = 0; i < options.warmup; ++i) errors += iteration() ? 0 : 1;
    Recorder recorder;
    while (recorder.next_batch()) {
        for (long i = 0; i < options.per_batch; ++i) errors += iteration() ? 0 : 1;
        recorder.batch_done(options.per_batch);
    }
    recorder.finish(errors);
}

}  // namespace bench
