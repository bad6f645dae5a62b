#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_compositor.h"
#include "tests/fakes/recording_server.h"
#include "tests/support/reporting.h"
#include "tests/support/support.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers.h"

namespace wayland_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeCompositor;
using watchers::ReportClient;

// The test compositor as this process's Wayland display, the recording server
// and a report client that talks to it, on a loop the test drives.
class CompositorTest : public ::testing::Test {
protected:
    CompositorTest() { ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1); }  // the single-instance lock

    FakeCompositor& start_compositor(std::vector<FakeCompositor::Global> globals, std::uint32_t seat_version = 7) {
        compositor_ = std::make_unique<FakeCompositor>(std::move(globals), seat_version);
        ::setenv("WAYLAND_DISPLAY", compositor_->socket_path().c_str(), 1);
        ::unsetenv("WAYLAND_SOCKET");
        return *compositor_;
    }

    std::shared_ptr<ReportClient> report_client(std::chrono::nanoseconds idle_timeout = 180s) {
        auto config = test_support::reporting_to(server_);
        config.idle_timeout = idle_timeout;
        return test_support::make_report_client(io_, std::move(config));
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return test_support::run_on(io_, std::move(task));
    }

    // The bodies of the heartbeats sent so far to the bucket whose name starts so.
    std::vector<nlohmann::json> heartbeats(std::string_view bucket_prefix) const {
        return test_support::heartbeats(server_, bucket_prefix);
    }

    // Requests of the compositor's record that start so.
    std::vector<std::string> requests_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& request : compositor_->requests()) {
            if (request.starts_with(prefix)) out.push_back(request);
        }
        return out;
    }

    test_support::TempDir cache_;
    fakes::RecordingServer server_;
    std::unique_ptr<FakeCompositor> compositor_;
    asio::io_context io_;
};

}  // namespace wayland_test
