#include "src/stop_signals.h"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace plovik::stop_signals {

StopSignals::StopSignals(const asio::any_io_executor& executor)
    : signals_(executor, SIGTERM, SIGINT), heard_(executor, asio::steady_timer::time_point::max()) {
    // The handler runs with an error only when the set goes, and then
    // touches nothing.
    signals_.async_wait([this](const boost::system::error_code& error, int signal) {
        if (error) return;
        caught_ = signal;
        heard_.cancel();
    });
}

asio::awaitable<int> StopSignals::asked() {
    if (!caught_) co_await heard_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return caught_.value_or(0);
}

}  // namespace plovik::stop_signals
