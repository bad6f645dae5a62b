#include "src/session_end.h"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "watchers/src/watchers/dbus_connection.h"
#include "watchers/src/report_client.h"
#include "watchers/src/watchers/logind_session.h"

namespace plovik::session_end {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = asio::steady_timer::clock_type;

// How often logind is asked while the display is away.
constexpr auto kAskPeriod = 5s;

namespace dbus_connection = watchers::dbus_connection;

// The logind session of this process, looked up once at start (a log-out
// may drop it before the display goes); nullopt without logind or outside
// any session (a service of the user's manager).
asio::awaitable<std::optional<sdbus::ObjectPath>> own_session() {
    auto bus = dbus_connection::Connection::open_system(co_await asio::this_coro::executor);
    if (!bus) co_return std::nullopt;
    auto path = co_await watchers::logind_session::find(**bus);
    if (!path) co_return std::nullopt;
    co_return std::move(*path);
}

// Asked only while the display is away, so that a running session costs no
// bus traffic; a bus that cannot tell leaves the grace time to decide.
asio::awaitable<bool> session_ended(const sdbus::ObjectPath& path) {
    auto bus = dbus_connection::Connection::open_system(co_await asio::this_coro::executor);
    if (!bus) co_return false;
    auto ended = co_await watchers::logind_session::ended(**bus, path);
    co_return ended && *ended;
}

// A timer's wait that ends without an error when the timer expires or its
// wait is cancelled by a change.
auto waited(asio::steady_timer& timer) { return timer.async_wait(asio::as_tuple(asio::use_awaitable)); }

}  // namespace

asio::awaitable<std::string> display_gone(watchers::ReportClient& client) {
    auto executor = co_await asio::this_coro::executor;
    // The agent ending cancels the task; the waits below take that as
    // quietly as a change, so it is looked at after each.
    const auto task = co_await asio::this_coro::cancellation_state;
    const auto ending = [&task] {
        if (task.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    };
    // Never expires: a change of the connections' marks cancels its wait.
    asio::steady_timer changed(executor, Clock::time_point::max());
    client.set_on_display_change([&changed] { changed.cancel(); });
    struct Unwatch {
        watchers::ReportClient& client;
        ~Unwatch() { client.set_on_display_change(nullptr); }
    } unwatch{client};
    const auto session = co_await own_session();
    asio::steady_timer tick(executor);
    std::optional<Clock::time_point> away_since;
    while (true) {
        // Read right before each wait: a change while some other wait ran
        // cancelled nothing.
        if (!client.display_status().gone) {
            away_since.reset();
            co_await waited(changed);
            ending();
            continue;
        }
        if (!away_since) away_since = Clock::now();
        if (session && co_await session_ended(*session)) {
            if (auto now = client.display_status(); now.gone) {
                co_return fmt::format("{} is gone and its logind session has ended; exiting", now.description);
            }
            continue;
        }
        const auto status = client.display_status();
        if (!status.gone) continue;
        const auto grace_end = *away_since + kGraceTime;
        if (Clock::now() >= grace_end) {
            co_return fmt::format("{} is gone, so the session has ended; exiting", status.description);
        }
        tick.expires_at(session ? std::min(grace_end, Clock::now() + kAskPeriod) : grace_end);
        co_await (waited(changed) || waited(tick));
        ending();
    }
}

}  // namespace plovik::session_end
