#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "tests/fakes/recording_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "watchers/src/report_client.h"

namespace gnome_tests {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using test_support::LogCapture;
using test_support::ScopedEnv;

// A scripted service of tests/fakes on the bus; see scripted_dbus_service.h.
class ScriptedService {
public:
    ScriptedService(const std::string& program, const std::string& bus_address, std::string script,
                    std::optional<std::string> reply_type = std::nullopt);
    // Takes effect from the next call on.
    void script(const std::string& text);
    std::size_t calls() const;

private:
    test_support::TempDir dir_;
    std::filesystem::path script_path_;
    std::unique_ptr<test_support::Process> process_;
};

// A private session bus (its own dbus-daemon) named by DBUS_SESSION_BUS_ADDRESS
// for the fixture's life, one event loop for the code under test, and a
// scratch cache directory for the report client's lock.
class BusFixture : public ::testing::Test {
protected:
    BusFixture();
    ~BusFixture() override;

    const std::string& bus_address() const { return bus_address_; }
    void stop_bus();

    // Runs the coroutine on the fixture's loop until it ends (or fails the
    // test after the deadline).
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::milliseconds deadline = 20s) {
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        drive([&future] { return future.wait_for(0s) == std::future_status::ready; }, deadline);
        return future.get();
    }
    // Runs the loop until the condition holds; false when the deadline passes.
    bool drive(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 20s);

    std::shared_ptr<watchers::ReportClient> make_client(watchers::config::Config config);

    // A watcher of class W, or nullptr after failing the test.
    template <class W>
    std::unique_ptr<W> create(std::shared_ptr<watchers::ReportClient> client) {
        auto watcher = run(W::create(std::move(client)));
        if (!watcher) {
            ADD_FAILURE() << "creation failed: " << watcher.error().full_text();
            return nullptr;
        }
        return std::move(*watcher);
    }

    LogCapture logs{{"watchers::watchers", "watchers::watchers::gnome_window", "watchers::watchers::gnome_idle",
                     "watchers::watchers::gnome_wayland", "watchers::watchers::dbus_connection",
                     "watchers::report_client"}};
    ScopedEnv env;
    asio::io_context io_;

private:
    test_support::TempDir dir_;
    std::unique_ptr<test_support::Process> daemon_;
    std::string bus_address_;
};

// Settings that send nothing, and settings that report to the server.
watchers::config::Config silent();
watchers::config::Config reporting_to(const fakes::RecordingServer& server);

// The heartbeats the server received (bucket creation left out), as JSON.
std::vector<nlohmann::json> heartbeats(const fakes::RecordingServer& server);

}  // namespace gnome_tests
