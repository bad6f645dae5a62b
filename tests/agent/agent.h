#pragma once

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace agent_test {

// The real binary in a scratch home: HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME
// are private, and no desktop is reachable unless a test names one.
class Agent {
public:
    Agent() { std::filesystem::create_directories(home_.path() / ".config"); }

    std::filesystem::path home() const { return home_.path(); }
    std::filesystem::path config_file() const { return home_.path() / ".config" / "plovik" / "config.toml"; }

    // The binary with the arguments, started by the launcher's command line
    // when one is given (for example a shell that sets up the descriptors).
    std::unique_ptr<test_support::Process> start(std::vector<std::string> args,
                                                 std::map<std::string, std::optional<std::string>> env = {},
                                                 std::vector<std::string> launcher = {}) const {
        test_support::Process::Options options;
        options.argv = std::move(launcher);
        options.argv.push_back(PLOVIK_BIN);
        for (auto& a : args) options.argv.push_back(std::move(a));
        options.env = {
            {"HOME", home_.path().string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"XDG_STATE_HOME", std::nullopt},
            // A display that no X server serves, named in the reasons.
            {"DISPLAY", (home_.path() / "no-x-server").string()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"WAYLAND_SOCKET", std::nullopt},
            {"XDG_RUNTIME_DIR", (home_.path() / "run").string()},
            {"XDG_SESSION_TYPE", std::nullopt},
            {"XDG_CURRENT_DESKTOP", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string()},
            // Never the machine's own system bus, service manager or installation.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-system-bus").string()},
            {"NOTIFY_SOCKET", std::nullopt},
            {"XDG_SESSION_ID", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_DATA_DIRS", (home_.path() / "no-data-dirs").string()},
            {"XDG_CONFIG_DIRS", (home_.path() / "no-config-dirs").string()},
            {"KV_API_KEY", std::nullopt},
            {"NO_COLOR", std::nullopt},
            {"JOURNAL_STREAM", std::nullopt},
            {"http_proxy", std::nullopt},
            {"HTTP_PROXY", std::nullopt},
            {"all_proxy", std::nullopt},
            {"ALL_PROXY", std::nullopt},
            {"https_proxy", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"no_proxy", std::nullopt},
            {"NO_PROXY", std::nullopt},
        };
        for (auto& [k, v] : env) options.env[k] = std::move(v);
        return std::make_unique<test_support::Process>(std::move(options));
    }

private:
    test_support::TempDir home_;
};

}  // namespace agent_test
