#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/error.h"

namespace watchers::loop_descriptor {

namespace asio = boost::asio;

// The socket of a C library's connection, waited on with the loop so that a
// peer that stops answering holds up only the coroutine that waits, never
// the thread. It watches a duplicate: the library may close its own number
// when the peer goes away, and the loop must never watch a number that the
// system has given to someone else since.
class LoopDescriptor {
public:
    static plovik::Result<LoopDescriptor> watch(asio::any_io_executor executor, int fd);

    // Each completes when the socket is ready, or fails when the wait is
    // cancelled (an iteration cut off by its time limit) or the socket broke.
    asio::awaitable<plovik::Status> readable();
    asio::awaitable<plovik::Status> writable();
    // The same wait awaited in place, without a coroutine frame of its own,
    // for a caller that waits several times an iteration. co_await gives the
    // error code: a cancelled wait is the normal end of a cut-off iteration,
    // not worth an exception through every frame.
    auto async_wait(asio::posix::descriptor_base::wait_type type) {
        if (resting_ >= 0) wake();
        return descriptor_.async_wait(type, asio::as_tuple(asio::deferred));
    }
    // Calls the handler when the socket is readable (true) or the wait ended
    // otherwise (false), without a coroutine: for a watch that outlives an iteration.
    template <class Handler>
    void when_readable(Handler handler) {
        descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                               [handler = std::move(handler)](const boost::system::error_code& error) mutable {
                                   handler(!error);
                               });
    }
    // Without waiting: whether a write would be taken now.
    bool writable_now() const;
    // Takes the socket off the loop until the next wait, so that what the
    // peer sends in between (events nobody waits for yet) wakes nothing.
    void rest();

    LoopDescriptor(LoopDescriptor&& other) noexcept;
    LoopDescriptor& operator=(LoopDescriptor&& other) noexcept;
    ~LoopDescriptor();

private:
    explicit LoopDescriptor(asio::posix::stream_descriptor descriptor) : descriptor_(std::move(descriptor)) {}
    asio::awaitable<plovik::Status> wait(asio::posix::descriptor_base::wait_type type);
    void wake();
    int fd() const;

    asio::posix::stream_descriptor descriptor_;
    int resting_ = -1;  // the socket while it is off the loop, else -1
};

}  // namespace watchers::loop_descriptor
