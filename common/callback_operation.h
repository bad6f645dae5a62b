#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

// An awaitable operation whose result a callback delivers: a C library's
// completion callback, or another thread. The shape is that of Asio's C
// callback wrapper example: the awaiting coroutine's handler and a work
// guard on its executor are kept in a state that the callback reaches, and
// the result is posted to that executor, never run inside the callback
// (which usually runs inside the library's own dispatch, where resuming the
// coroutine could destroy what the library is still using).
namespace plovik {

namespace detail {

template <class T>
struct CallbackState {
    std::mutex mutex;
    std::move_only_function<void(T)> deliver;  // empty once the result went out
};

}  // namespace detail

// The callback's side. Copies share one operation; only the first result
// counts, whichever comes first of the callback and a cancellation, and the
// others are dropped. Safe to call from any thread.
template <class T>
class Completion {
public:
    explicit Completion(std::shared_ptr<detail::CallbackState<T>> state) : state_(std::move(state)) {}

    void operator()(T result) const {
        std::move_only_function<void(T)> deliver;
        {
            std::lock_guard lock(state_->mutex);
            deliver = std::exchange(state_->deliver, nullptr);
        }
        if (deliver) deliver(std::move(result));
    }

private:
    std::shared_ptr<detail::CallbackState<T>> state_;
};

// Stops an operation when the awaiting coroutine is cancelled, and gives the
// result to resume it with. Empty when the operation cannot be stopped: the
// coroutine then waits for the callback.
template <class T>
using Canceller = std::move_only_function<T()>;

// Calls `start` with the operation's Completion, on the awaiting thread,
// and waits for the result. `start` hands the completion to the callback
// and returns a Canceller.
template <class T, class Start>
boost::asio::awaitable<T> async_callback(Start start) {
    namespace asio = boost::asio;
    auto initiate = [&start](auto handler) {
        auto state = std::make_shared<detail::CallbackState<T>>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(handler);
        state->deliver = [handler = std::move(handler), work = std::move(work)](T result) mutable {
            auto executor = work.get_executor();
            asio::post(executor, [handler = std::move(handler), result = std::move(result),
                                  work = std::move(work)]() mutable {
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(std::move(result));
            });
        };
        Canceller<T> cancel = start(Completion<T>(state));
        if (cancel && slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(state), cancel = std::move(cancel)](asio::cancellation_type) mutable {
                if (auto alive = weak.lock()) Completion<T>(std::move(alive))(cancel());
            });
        }
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(initiate, asio::use_awaitable);
}

}  // namespace plovik
