#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.h"
#include "common/log.h"

namespace watchers::gnome_wayland {

namespace asio = boost::asio;

bool is_wayland();
bool is_gnome();

// The wait between attempts; a setting only so that tests need not wait 3 s.
inline std::chrono::milliseconds attempt_delay = std::chrono::seconds(3);

// Runs the loader up to three times, attempt_delay apart (after the last
// failure too), in a GNOME Wayland session, where the shell may still be
// starting; once elsewhere.
template <class T>
asio::awaitable<plovik::Result<T>> load_watcher(std::function<asio::awaitable<plovik::Result<T>>()> loader) {
    if (!(is_gnome() && is_wayland())) co_return co_await loader();

    auto& log = plovik::log::get("watchers::watchers::gnome_wayland");
    log.debug("Gnome Wayland detected");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<plovik::Error> last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto result = co_await loader();
        if (result) co_return result;
        log.debug("Failed to load Gnome Wayland watcher: {}", result.error().message());
        last = std::move(result.error());
        timer.expires_after(attempt_delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::unexpected(std::move(*last));
}

}  // namespace watchers::gnome_wayland
