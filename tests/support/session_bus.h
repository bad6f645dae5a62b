#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/reporting.h"
#include "tests/support/support.h"
#include "watchers/src/report_client.h"

namespace test_support {

namespace asio = boost::asio;

// A scripted service of tests/fakes on the bus; see scripted_dbus_service.h.
class ScriptedService {
public:
    ScriptedService(const std::string& program, const std::string& bus_address, std::string script,
                    std::optional<std::string> reply_type = std::nullopt);
    // Takes effect from the next call on.
    void script(const std::string& text);
    std::size_t calls() const;

private:
    TempDir dir_;
    std::filesystem::path script_path_;
    std::unique_ptr<Process> process_;
};

// A private system bus: a dbus-daemon with a configuration of the test's own
// (any user may own any name and send anything), listening in a scratch
// directory. Stands in for the machine's bus, where logind lives.
class SystemBus {
public:
    SystemBus();
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::unique_ptr<Process> daemon_;
    std::string address_;
};

// A private session bus: the session bus's own configuration less its
// service directories, so that nothing installed on the machine or in a home
// can be started on it; or with the one directory given, whose services the
// bus starts on demand as the user's bus would.
class SessionBus {
public:
    explicit SessionBus(std::optional<std::filesystem::path> service_dir = std::nullopt);
    const std::string& address() const { return address_; }
    // Ends it at once, as a crash would.
    void kill();

private:
    TempDir dir_;
    std::unique_ptr<Process> daemon_;
    std::string address_;
};

// The presence peers of tests/fakes/fake_session_peers on a bus.
class SessionPeers {
public:
    SessionPeers(const std::string& program, const std::string& bus_address, std::vector<std::string> peers);
    bool running() { return process_->running(); }
    // Ends them at once, as a crash would.
    void kill();

private:
    std::unique_ptr<Process> process_;
};

// A private session bus (its own dbus-daemon) named by DBUS_SESSION_BUS_ADDRESS
// for the fixture's life, one event loop for the code under test, and a
// scratch cache directory for the report client's lock.
class SessionBusFixture : public ::testing::Test {
protected:
    SessionBusFixture();
    ~SessionBusFixture() override;

    const std::string& bus_address() const { return bus_.address(); }
    void stop_bus() { bus_.kill(); }

    // Runs the coroutine on the fixture's loop until it ends; throws after
    // the deadline.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::milliseconds deadline = 20s) {
        return run_on(io_, std::move(task), deadline);
    }
    // Runs the loop until the condition holds; false (and a failure) when the
    // deadline passes.
    bool drive(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 20s);

    std::shared_ptr<watchers::ReportClient> make_client(watchers::config::Config config) {
        return make_report_client(io_, std::move(config));
    }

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

    ScopedEnv env;
    asio::io_context io_;

private:
    TempDir dir_;
    SessionBus bus_;
};

}  // namespace test_support
