#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "watchers/src/watchers.h"

namespace watchers::gnome_wayland {

bool is_wayland();
bool is_gnome();

using Loader = std::function<asio::awaitable<plovik::Result<std::unique_ptr<Watcher>>>()>;

// Up to three attempts, 3 s apart, in a GNOME Wayland session; one elsewhere.
asio::awaitable<plovik::Result<std::unique_ptr<Watcher>>> load_watcher(Loader loader);

}  // namespace watchers::gnome_wayland
