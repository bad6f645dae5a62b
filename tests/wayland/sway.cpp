#include "tests/wayland/sway.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

namespace wayland_test {
namespace {

using namespace std::chrono_literals;
using test_support::Process;

constexpr const char* kUser = "plovik-wl";

// Tests running side by side may race to create the account; useradd then
// fails on its lock and the next attempt finds the account or makes it.
std::pair<uid_t, gid_t> session_user() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (const passwd* account = ::getpwnam(kUser)) return {account->pw_uid, account->pw_gid};
        Process useradd({.argv = {"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                                  "/nonexistent", "--shell", "/usr/sbin/nologin", kUser},
                         .env = {},
                         .clear_env = false,
                         .cwd = std::nullopt});
        useradd.wait(10s);
        test_support::wait_until([] { return ::getpwnam(kUser) != nullptr; }, 200ms);
    }
    throw std::runtime_error(std::string("cannot create the account ") + kUser);
}

std::string run_to_end(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {}) {
    const std::string name = argv.front();
    Process process({.argv = std::move(argv), .env = std::move(env), .clear_env = false, .cwd = std::nullopt});
    if (process.wait(10s) != 0) throw std::runtime_error(name + " failed: " + process.out() + process.err());
    return process.out();
}

}  // namespace

Sway::Sway() {
    std::tie(uid_, gid_) = session_user();
    const std::filesystem::path& dir = runtime_dir_.path();
    const std::string config = (dir / "config").string();
    test_support::write_file(config, "output HEADLESS-1 resolution 1024x768\nxwayland disable\n");
    if (::chown(dir.c_str(), uid_, gid_) != 0 || ::chmod(dir.c_str(), 0700) != 0) {
        throw std::runtime_error("cannot hand " + dir.string() + " to " + kUser);
    }
    sway_ = std::make_unique<Process>(Process::Options{.argv = as_user({"sway", "-c", config}),
                                                       .env = {{"PATH", "/usr/bin:/bin"},
                                                               {"HOME", dir.string()},
                                                               {"XDG_RUNTIME_DIR", dir.string()},
                                                               {"WLR_BACKENDS", "headless"},
                                                               {"WLR_RENDERER", "pixman"},
                                                               {"WLR_LIBINPUT_NO_DEVICES", "1"}},
                                                       .clear_env = true,
                                                       .cwd = dir});
    // The IPC socket comes after the Wayland one, when sway is nearly up.
    const bool up = test_support::wait_until([&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_socket()) continue;
            if (name.starts_with("wayland-")) socket_path_ = entry.path().string();
            if (name.starts_with("sway-ipc.")) ipc_path_ = entry.path().string();
        }
        return !socket_path_.empty() && !ipc_path_.empty();
    });
    if (!up) throw std::runtime_error("sway did not start: " + sway_->err());
    swaymsg({"-t", "get_version"});
}

Sway::~Sway() {
    windows_.clear();
    sway_.reset();
}

std::vector<std::string> Sway::as_user(std::vector<std::string> argv) const {
    // Killed with the test process too, should it die before the fixture ends them.
    std::vector<std::string> full{"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                  "--clear-groups", "--pdeathsig=KILL"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::string Sway::swaymsg(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"swaymsg", "-s", ipc_path_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_to_end(std::move(argv));
}

void Sway::open_window(const std::string& app_id, const std::string& title) {
    const std::string dir = runtime_dir_.path().string();
    // cat keeps the terminal open without a shell, and writes no title of its own.
    windows_.push_back(std::make_unique<Process>(Process::Options{
        .argv = as_user({"foot", "--app-id=" + app_id, "--title=" + title, "cat"}),
        .env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir}, {"XDG_RUNTIME_DIR", dir}, {"WAYLAND_DISPLAY", socket_path_}},
        .clear_env = true,
        .cwd = runtime_dir_.path()}));
    const std::string needle = "\"app_id\": \"" + app_id + "\"";
    if (!test_support::wait_until([&] { return swaymsg({"-t", "get_tree"}).find(needle) != std::string::npos; })) {
        throw std::runtime_error("no window " + app_id + ": " + windows_.back()->err());
    }
}

void Sway::focus(const std::string& app_id) { swaymsg({"[app_id=\"" + app_id + "\"]", "focus"}); }

void Sway::inhibit_idle(const std::string& app_id, const std::string& mode) {
    swaymsg({"[app_id=\"" + app_id + "\"]", "inhibit_idle", mode});
}

void Sway::show_workspace(const std::string& name) { swaymsg({"workspace", name}); }

void Sway::press_key() { run_to_end({"wtype", "-k", "Shift_L"}, {{"WAYLAND_DISPLAY", socket_path_}}); }

void Sway::stop() { sway_->signal(SIGSTOP); }

void Sway::resume() { sway_->signal(SIGCONT); }

void Sway::kill() {
    sway_->signal(SIGKILL);
    sway_->wait();
}

}  // namespace wayland_test
