#pragma once

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace plovik::stop_signals {

namespace asio = boost::asio;

// SIGTERM and SIGINT for the whole run, heard by one wait that outlives every
// step. A wait of its own for each step, raced against the step, loses a
// signal whose wait completes just after the step did: the race keeps the
// step's end and drops the signal, and the program runs on.
class StopSignals {
public:
    explicit StopSignals(const asio::any_io_executor& executor);
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Ends once a signal has come (at once if one came before), giving it;
    // 0 when it is cancelled first. Raced against a step with ||.
    asio::awaitable<int> asked();
    // The first signal that came, if any: looked at after each step, however
    // the step ended.
    std::optional<int> caught() const { return caught_; }

private:
    asio::signal_set signals_;
    // Never expires: a signal cancels its wait.
    asio::steady_timer heard_;
    std::optional<int> caught_;
};

}  // namespace plovik::stop_signals
