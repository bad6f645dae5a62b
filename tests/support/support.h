#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace test_support {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) environment variables until destroyed.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) set(name, value);
    }
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, std::optional<std::string> value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// How long a wait may take before the test calls it a hang. It measures
// nothing, so it is far above what a loaded machine under the sanitizers
// needs; a wait that passes returns as soon as its condition holds.
inline constexpr std::chrono::milliseconds kHang = 30s;

// Polls the condition every 10 ms until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kHang);

// A child process with its standard output and error captured in files.
class Process {
public:
    struct Options {
        std::vector<std::string> argv;
        std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
        bool clear_env = false;                                 // start from an empty environment
        std::optional<std::filesystem::path> cwd;
    };
    explicit Process(Options options);
    ~Process();  // SIGKILL if still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Exit status (or 128 + signal); nullopt when it has not ended in time.
    std::optional<int> wait(std::chrono::milliseconds timeout = kHang);
    std::string out() const;
    std::string err() const;
    // Waits until standard output contains the text.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = kHang) const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    TempDir dir_;
};

// How many times the fragment stands in the text (a log, say).
std::size_t occurrences(std::string_view text, std::string_view fragment);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_tcp_port();

// Runs an awaitable to completion on a fresh single-threaded loop.
template <class T>
T run_async(std::function<boost::asio::awaitable<T>()> make) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
    io.run();
    return future.get();
}

// Runs the loop that the caller keeps until the condition holds; false when
// the deadline passes first.
bool drive_loop(boost::asio::io_context& io, const std::function<bool()>& condition,
                std::chrono::milliseconds timeout);

// Runs the task on a loop that the caller keeps (what the task leaves running
// goes on at the next call) until it finishes; throws when it has not
// finished by the deadline.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task, std::chrono::milliseconds timeout = 30s) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    if (!drive_loop(io, [&future] { return future.wait_for(0s) == std::future_status::ready; }, timeout)) {
        throw std::runtime_error("task did not finish");
    }
    return future.get();
}

// The configuration of a private system bus listening on the socket: any
// user may own any name and send anything.
std::string system_bus_config(const std::filesystem::path& socket);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// For test programs whose servers stand for other machines: runs the program
// again inside a private network and mount namespace, with `address` added
// to its lo, `hosts` as its /etc/hosts and the other files of /etc given
// (name and text, say "resolv.conf"), and returns that run's exit status.
// Inside the namespace it returns nullopt: the caller runs its tests.
std::optional<int> rerun_in_network_namespace(int argc, char** argv, const std::string& address,
                                              const std::string& hosts,
                                              std::map<std::string, std::string> etc = {});

}  // namespace test_support
