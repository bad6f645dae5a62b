#include "tests/support/session_bus.h"

#include <csignal>
#include <cstdlib>

namespace test_support {
namespace {

// Starts a dbus-daemon on the configuration file; its address, or "" (and a
// test failure) when it did not start.
std::string start_daemon(const std::filesystem::path& config, std::unique_ptr<Process>& daemon) {
    Process::Options options;
    options.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address"};
    daemon = std::make_unique<Process>(std::move(options));
    if (!daemon->wait_for_output("\n")) {
        ADD_FAILURE() << "dbus-daemon (" << config.filename().string() << ") did not start: " << daemon->err();
        return {};
    }
    const std::string out = daemon->out();
    return out.substr(0, out.find('\n'));
}

}  // namespace

ScriptedService::ScriptedService(const std::string& program, const std::string& bus_address, std::string text,
                                 std::optional<std::string> reply_type)
    : script_path_(dir_.path() / "script") {
    script(text);
    std::vector<std::string> argv{program, bus_address, script_path_.string()};
    if (reply_type) argv.push_back(*reply_type);
    Process::Options options;
    options.argv = std::move(argv);
    process_ = std::make_unique<Process>(std::move(options));
    if (!process_->wait_for_output("ready\n")) {
        ADD_FAILURE() << program << " did not start: " << process_->err();
    }
}

void ScriptedService::script(const std::string& text) {
    // Written aside and renamed, so that a call never reads half a script.
    const auto next = dir_.path() / "script.next";
    write_file(next, text);
    std::filesystem::rename(next, script_path_);
}

std::size_t ScriptedService::calls() const {
    const std::string out = process_->out();
    std::size_t n = 0;
    for (auto at = out.find("call "); at != std::string::npos; at = out.find("call ", at + 1)) ++n;
    return n;
}

SystemBus::SystemBus() {
    const auto config = dir_.path() / "system.conf";
    write_file(config, system_bus_config(dir_.path() / "system_bus"));
    address_ = start_daemon(config, daemon_);
}

SessionPeers::SessionPeers(const std::string& program, const std::string& bus_address, std::vector<std::string> peers) {
    Process::Options options;
    options.argv = {program, bus_address};
    options.argv.insert(options.argv.end(), peers.begin(), peers.end());
    process_ = std::make_unique<Process>(std::move(options));
    if (!process_->wait_for_output("ready\n")) ADD_FAILURE() << program << " did not start: " << process_->err();
}

void SessionPeers::kill() {
    process_->signal(SIGKILL);
    process_->wait();
}

SessionBus::SessionBus(std::optional<std::filesystem::path> service_dir) {
    std::filesystem::create_directories(dir_.path() / "bus");
    const auto conf = dir_.path() / "session.conf";
    const std::string services = service_dir ? "  <servicedir>" + service_dir->string() + "</servicedir>\n" : "";
    test_support::write_file(conf, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + (dir_.path() / "bus").string() + R"(</listen>
  <auth>EXTERNAL</auth>
)" + services + R"(  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    address_ = start_daemon(conf, daemon_);
}

void SessionBus::kill() {
    daemon_->signal(SIGKILL);
    daemon_->wait();
}

SessionBusFixture::SessionBusFixture() {
    // The code under test must not see the desktop this test runs in.
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"}) env.set(name, std::nullopt);
    env.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
    if (bus_.address().empty()) return;
    env.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
}

SessionBusFixture::~SessionBusFixture() = default;

bool SessionBusFixture::drive(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    if (drive_loop(io_, condition, deadline)) return true;
    ADD_FAILURE() << "the loop did not reach the condition in time";
    return false;
}

}  // namespace test_support
