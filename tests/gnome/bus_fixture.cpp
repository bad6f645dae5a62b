#include "tests/gnome/bus_fixture.h"

#include <csignal>
#include <cstdlib>

#include "common/log.h"

namespace gnome_tests {

ScriptedService::ScriptedService(const std::string& program, const std::string& bus_address, std::string text,
                                 std::optional<std::string> reply_type)
    : script_path_(dir_.path() / "script") {
    script(text);
    std::vector<std::string> argv{program, bus_address, script_path_.string()};
    if (reply_type) argv.push_back(*reply_type);
    test_support::Process::Options options;
    options.argv = std::move(argv);
    process_ = std::make_unique<test_support::Process>(std::move(options));
    if (!process_->wait_for_output("ready\n")) {
        ADD_FAILURE() << program << " did not start: " << process_->err();
    }
}

void ScriptedService::script(const std::string& text) {
    // Written aside and renamed, so that a call never reads half a script.
    const auto next = dir_.path() / "script.next";
    test_support::write_file(next, text);
    std::filesystem::rename(next, script_path_);
}

std::size_t ScriptedService::calls() const {
    const std::string out = process_->out();
    std::size_t n = 0;
    for (auto at = out.find("call "); at != std::string::npos; at = out.find("call ", at + 1)) ++n;
    return n;
}

BusFixture::BusFixture() {
    // The code under test must not see the desktop this test runs in.
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"}) env.set(name, std::nullopt);
    env.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
    std::filesystem::create_directories(dir_.path() / "bus");
    test_support::Process::Options options;
    options.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
                    "--address=unix:dir=" + (dir_.path() / "bus").string()};
    daemon_ = std::make_unique<test_support::Process>(std::move(options));
    if (!daemon_->wait_for_output("\n")) {
        ADD_FAILURE() << "dbus-daemon did not start: " << daemon_->err();
        return;
    }
    const std::string out = daemon_->out();
    bus_address_ = out.substr(0, out.find('\n'));
    env.set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
}

BusFixture::~BusFixture() = default;

void BusFixture::stop_bus() {
    daemon_->signal(SIGKILL);
    daemon_->wait();
}

bool BusFixture::drive(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << "the loop did not reach the condition in time";
            return false;
        }
        io_.restart();
        io_.run_one_for(10ms);
    }
    return true;
}

std::shared_ptr<watchers::ReportClient> BusFixture::make_client(watchers::config::Config config) {
    auto client = run(watchers::ReportClient::create(std::move(config)));
    if (!client) {
        ADD_FAILURE() << "no report client: " << client.error().full_text();
        return nullptr;
    }
    return *client;
}

watchers::config::Config silent() {
    watchers::config::Config config;
    config.no_server = true;
    return config;
}

watchers::config::Config reporting_to(const fakes::RecordingServer& server) {
    watchers::config::Config config;
    config.port = server.port();
    return config;
}

std::vector<nlohmann::json> heartbeats(const fakes::RecordingServer& server) {
    std::vector<nlohmann::json> found;
    for (const auto& request : server.requests()) {
        if (request.target.find("/heartbeat?") != std::string::npos) found.push_back(nlohmann::json::parse(request.body));
    }
    return found;
}

}  // namespace gnome_tests
