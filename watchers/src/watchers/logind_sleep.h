#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "kv-models/time_text.h"
#include "watchers/src/watchers/dbus_connection.h"

namespace watchers {
class ReportClient;
}  // namespace watchers

namespace watchers::logind_sleep {

namespace asio = boost::asio;
using kv_models::Timestamp;

// The machine's sleep as logind announces it on the system bus
// (PrepareForSleep: suspend, hibernation and hybrid sleep alike). Once it
// reports to a client it holds a "delay" inhibitor, as screen lockers do, so
// that the machine sleeps only after the current events have ended.
class Sleep {
public:
    // Follows logind's manager; an error when logind is not on the bus.
    static asio::awaitable<plovik::Result<std::unique_ptr<Sleep>>> open(dbus_connection::Connection& system_bus);
    ~Sleep();
    Sleep(const Sleep&) = delete;
    Sleep& operator=(const Sleep&) = delete;

    // From now on a sleep ends the client's events before the inhibitor is
    // let go, and the wake is reported to it; the inhibitor is taken now and
    // again after each wake.
    void report_to(const std::shared_ptr<ReportClient>& client);

    // When the latest sleep ended; nothing before the first.
    std::optional<Timestamp> woke_at() const;

    struct State;

private:
    Sleep(std::shared_ptr<State> state, std::unique_ptr<sdbus::IProxy> manager, std::unique_ptr<sdbus::IProxy> owner);

    std::shared_ptr<State> state_;
    // After state_: their handlers go first.
    std::unique_ptr<sdbus::IProxy> manager_;
    std::unique_ptr<sdbus::IProxy> owner_;
};

}  // namespace watchers::logind_sleep
