#include "tests/gnome-extension/gnome_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace gnome_shell_test {
namespace {

using namespace std::chrono_literals;
using test_support::Process;
namespace fs = std::filesystem;

constexpr const char* kGnomeShell = "/usr/bin/gnome-shell";

std::string run_to_end(std::vector<std::string> argv, const Env& env, int* status = nullptr) {
    Process process({.argv = std::move(argv), .env = env, .clear_env = true, .cwd = std::nullopt});
    const auto result = process.wait(30s);
    if (status) *status = result.value_or(-1);
    return process.out() + process.err();
}

// The system's data directories as the shell would see them, less every
// extension installed on the machine: a copy of this project's own one there
// (its package) would otherwise be loaded in place of the one under test.
// Links to everything else keep the schemas, icons and themes the shell needs.
std::string data_dirs_without_extensions(const fs::path& root) {
    std::string dirs;
    for (const char* system : {"/usr/local/share", "/usr/share"}) {
        if (!fs::is_directory(system)) continue;
        const fs::path mirror = root / fs::path(system).relative_path();
        fs::create_directories(mirror);
        for (const auto& entry : fs::directory_iterator(system)) {
            if (entry.path().filename() != "gnome-shell") {
                fs::create_symlink(entry.path(), mirror / entry.path().filename());
                continue;
            }
            fs::create_directory(mirror / "gnome-shell");
            for (const auto& inner : fs::directory_iterator(entry.path())) {
                if (inner.path().filename() == "extensions") continue;
                fs::create_symlink(inner.path(), mirror / "gnome-shell" / inner.path().filename());
            }
        }
        dirs += (dirs.empty() ? "" : ":") + mirror.string();
    }
    return dirs;
}

}  // namespace

bool GnomeShell::available() { return fs::exists(kGnomeShell); }

GnomeShell::GnomeShell(Options options) {
    home_ = dir_.path() / "home";
    runtime_ = dir_.path() / "run";
    fs::create_directories(home_);
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    // Everything the shell and the services it starts may write stays in the
    // scratch directory: the bus daemons pass this environment on to the
    // services they start (dconf, for one).
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"LANG", "C.UTF-8"},
            {"HOME", home_.string()},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_CACHE_HOME", (home_ / ".cache").string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_DATA_DIRS", data_dirs_without_extensions(dir_.path() / "system")},
            {"XDG_CONFIG_DIRS", (dir_.path() / "system/etc/xdg").string()},
            {"NO_AT_BRIDGE", "1"}};

    const auto system_conf = dir_.path() / "system.conf";
    test_support::write_file(system_conf, test_support::system_bus_config(dir_.path() / "system_bus"));
    start_bus(system_bus_daemon_, {"dbus-daemon", "--config-file=" + system_conf.string()}, system_bus_);
    env_["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus_;
    start_bus(session_bus_daemon_, {"dbus-daemon", "--session"}, session_bus_);
    env_["DBUS_SESSION_BUS_ADDRESS"] = session_bus_;

    const auto extensions = home_ / ".local/share/gnome-shell/extensions";
    for (const auto& source : options.extensions) {
        fs::create_directories(extensions / source.filename());
        fs::copy(source, extensions / source.filename(), fs::copy_options::recursive);
    }
    if (!options.enabled.empty()) {
        std::string list = "[";
        for (const auto& uuid : options.enabled) list += (list.size() > 1 ? ", '" : "'") + uuid + "'";
        list += "]";
        int status = 0;
        const auto out = run_to_end({"gsettings", "set", "org.gnome.shell", "enabled-extensions", list}, env_, &status);
        if (status != 0) throw std::runtime_error("gsettings failed: " + out);
    }

    // On a loaded machine the shell has been seen to hang once in a while
    // before it ever took a client; it is the peer, not the code under test,
    // so a second one is started in its place.
    for (int attempt = 1;; ++attempt) {
        shell_ = std::make_unique<Process>(
            Process::Options{.argv = {kGnomeShell, "--headless", "--wayland", "--virtual-monitor", "1280x800"},
                             .env = env_,
                             .clear_env = true,
                             .cwd = home_});
        if (test_support::wait_until([&] { return log().find("GNOME Shell started at") != std::string::npos; },
                                     90s)) {
            break;
        }
        if (attempt == 2) throw std::runtime_error("gnome-shell did not start:\n" + log());
        ::kill(-shell_->pid(), SIGKILL);  // its group: Xwayland too
        shell_->wait();
    }
    std::smatch match;
    const std::string text = log();
    if (std::regex_search(text, match, std::regex("Using public X11 display (:[0-9]+)"))) x11_display_ = match[1];

    bus_ = sdbus::createSessionBusConnectionWithAddress(session_bus_);
    extension_ = sdbus::createProxy(*bus_, "org.gnome.Shell", "/org/gnome/shell/extensions/FocusedWindow");
    set_overview(false);
}

GnomeShell::~GnomeShell() {
    remote_session_.reset();
    extension_.reset();
    bus_.reset();
    if (shell_) {
        shell_->signal(SIGTERM);
        shell_->wait(20s);
        shell_.reset();
    }
    for (auto* daemon : {&session_bus_daemon_, &system_bus_daemon_}) {
        if (*daemon) {
            (*daemon)->signal(SIGTERM);
            (*daemon)->wait(10s);
        }
    }
}

void GnomeShell::start_bus(std::unique_ptr<Process>& daemon, std::vector<std::string> argv, std::string& address) {
    argv.push_back("--nofork");
    argv.push_back("--print-address=1");
    daemon = std::make_unique<Process>(
        Process::Options{.argv = std::move(argv), .env = env_, .clear_env = true, .cwd = std::nullopt});
    if (!test_support::wait_until([&] { return daemon->out().find('\n') != std::string::npos; })) {
        throw std::runtime_error("dbus-daemon did not start: " + daemon->err());
    }
    address = daemon->out().substr(0, daemon->out().find('\n'));
}

std::string GnomeShell::wayland_socket() const { return (runtime_ / "wayland-0").string(); }

std::string GnomeShell::xauthority() const {
    for (const auto& entry : fs::directory_iterator(runtime_)) {
        if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) return entry.path().string();
    }
    throw std::runtime_error("no Xwayland authority file in " + runtime_.string());
}

std::string GnomeShell::log() const { return shell_ ? shell_->out() + shell_->err() : std::string(); }

void GnomeShell::set_overview(bool active) {
    auto shell = sdbus::createProxy(*bus_, "org.gnome.Shell", "/org/gnome/Shell");
    shell->setProperty("OverviewActive").onInterface("org.gnome.Shell").toValue(active);
    const bool done = test_support::wait_until([&] {
        return shell->getProperty("OverviewActive").onInterface("org.gnome.Shell").get<bool>() == active;
    });
    if (!done) throw std::runtime_error("the overview did not change");
}

std::string GnomeShell::get_focused_window() {
    std::string reply;
    extension_->callMethod("Get").onInterface("org.gnome.shell.extensions.FocusedWindow").storeResultsTo(reply);
    return reply;
}

void GnomeShell::alt_tab() {
    // Mutter ties a remote-desktop session to the connection that made it.
    if (!remote_session_) {
        auto desktop = sdbus::createProxy(*bus_, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop");
        sdbus::ObjectPath session;
        desktop->callMethod("CreateSession").onInterface("org.gnome.Mutter.RemoteDesktop").storeResultsTo(session);
        remote_session_ = sdbus::createProxy(*bus_, "org.gnome.Mutter.RemoteDesktop", session);
        remote_session_->callMethod("Start").onInterface("org.gnome.Mutter.RemoteDesktop.Session");
    }
    const auto key = [&](std::uint32_t keysym, bool pressed) {
        remote_session_->callMethod("NotifyKeyboardKeysym")
            .onInterface("org.gnome.Mutter.RemoteDesktop.Session")
            .withArguments(keysym, pressed);
    };
    constexpr std::uint32_t kAlt = 0xffe9;
    constexpr std::uint32_t kTab = 0xff09;
    key(kAlt, true);
    key(kTab, true);
    key(kTab, false);
    key(kAlt, false);
}

int GnomeShell::gnome_extensions(std::vector<std::string> arguments, std::string* output) {
    arguments.insert(arguments.begin(), "gnome-extensions");
    int status = 0;
    auto out = run_to_end(std::move(arguments), env_, &status);
    if (output) *output = std::move(out);
    return status;
}

Env GnomeShell::client_env() const {
    Env env = env_;
    env["WAYLAND_DISPLAY"] = wayland_socket();
    env["DISPLAY"] = x11_display_;
    return env;
}

TestWindow::TestWindow(const GnomeShell& shell, Backend backend, std::string wm_class, const std::string& title)
    : wm_class_(std::move(wm_class)) {
    const auto fifo = dir_.path() / "commands";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Open for both ends, so that neither side waits for the other to open.
    commands_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (commands_ < 0) throw std::runtime_error("cannot open " + fifo.string());
    Env env = shell.client_env();
    if (backend == Backend::Wayland) {
        env["GDK_BACKEND"] = "wayland";
        env["DISPLAY"] = std::nullopt;
    } else {
        env["GDK_BACKEND"] = "x11";
        env["XAUTHORITY"] = shell.xauthority();
        env["WAYLAND_DISPLAY"] = std::nullopt;
    }
    process_ = std::make_unique<Process>(Process::Options{
        .argv = {"gjs", TEST_WINDOW_JS, wm_class_, fifo.string(), nlohmann::json(title).dump()},
        .env = env,
        .clear_env = true,
        .cwd = dir_.path()});
}

TestWindow::~TestWindow() {
    if (commands_ >= 0) ::close(commands_);  // the end of the commands closes the window
    process_->wait(10s);                        // killed when destroyed, if it has not ended
}

void TestWindow::command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write to the window's commands");
    }
    const std::string done = "done " + line + "\n";
    if (!process_->wait_for_output(done)) throw std::runtime_error("the window did not take: " + line);
}

void TestWindow::set_title(const std::string& title) { command("title " + nlohmann::json(title).dump()); }

}  // namespace gnome_shell_test
