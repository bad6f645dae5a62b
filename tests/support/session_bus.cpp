#include "tests/support/session_bus.h"

#include <csignal>
#include <cstdlib>

namespace test_support {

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
    Process::Options options;
    options.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address"};
    daemon_ = std::make_unique<Process>(std::move(options));
    if (!daemon_->wait_for_output("\n")) {
        ADD_FAILURE() << "the system dbus-daemon did not start: " << daemon_->err();
        return;
    }
    const std::string out = daemon_->out();
    address_ = out.substr(0, out.find('\n'));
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

SessionBusFixture::SessionBusFixture() {
    // The code under test must not see the desktop this test runs in.
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"}) env.set(name, std::nullopt);
    env.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
    std::filesystem::create_directories(dir_.path() / "bus");
    // The session bus's own configuration less its service directories, so
    // that nothing installed on the machine or in a home can be started on it.
    const auto conf = dir_.path() / "session.conf";
    test_support::write_file(conf, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + (dir_.path() / "bus").string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    Process::Options options;
    options.argv = {"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--nopidfile", "--print-address"};
    daemon_ = std::make_unique<Process>(std::move(options));
    if (!daemon_->wait_for_output("\n")) {
        ADD_FAILURE() << "dbus-daemon did not start: " << daemon_->err();
        return;
    }
    const std::string out = daemon_->out();
    bus_address_ = out.substr(0, out.find('\n'));
    env.set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
}

SessionBusFixture::~SessionBusFixture() = default;

void SessionBusFixture::stop_bus() {
    daemon_->signal(SIGKILL);
    daemon_->wait();
}

bool SessionBusFixture::drive(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    if (drive_loop(io_, condition, deadline)) return true;
    ADD_FAILURE() << "the loop did not reach the condition in time";
    return false;
}

}  // namespace test_support
