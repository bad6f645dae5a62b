#include "src/session_end.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "watchers/src/watchers/dbus_connection.h"
#include "watchers/src/watchers/logind_session.h"

namespace plovik::session_end {
namespace {

using namespace std::chrono_literals;
constexpr auto kProbePeriod = 5s;

struct Display {
    std::string description;
    std::string socket;  // a path; "@" leads an abstract name
};

std::optional<Display> wayland_display() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') return std::nullopt;
    std::filesystem::path path(name);
    if (!path.is_absolute()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || *runtime == '\0') return std::nullopt;
        path = std::filesystem::path(runtime) / path;
    }
    return Display{fmt::format("The Wayland compositor at {}", name), path.string()};
}

// ":0", ":0.1" and "unix:0" are local sockets; other forms are not watched.
std::optional<Display> x_display() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr) return std::nullopt;
    std::string_view text(name);
    if (text.starts_with("unix:")) text.remove_prefix(4);
    if (!text.starts_with(':')) return std::nullopt;
    text.remove_prefix(1);
    const auto number = text.substr(0, text.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return Display{fmt::format("The X server {}", name), fmt::format("/tmp/.X11-unix/X{}", number)};
}

// A connection attempt that does not wait: a local socket either takes it
// at once, is there but busy (its backlog full), or has nobody behind it.
bool answers(const Display& display) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (display.socket.size() >= sizeof address.sun_path) return true;  // not ours to judge
    std::memcpy(address.sun_path, display.socket.data(), display.socket.size());
    if (display.socket.starts_with('@')) address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // out of descriptors says nothing of the display
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + display.socket.size());
    const bool there = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EAGAIN;
    ::close(fd);
    return there;
}

namespace dbus_connection = watchers::dbus_connection;

// The logind session of this process, looked up once at start; nullopt
// without logind or outside any session (a service of the user's manager).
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

}  // namespace

asio::awaitable<std::string> display_gone() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    std::optional<Display> watched;
    for (auto candidate : {wayland_display(), x_display()}) {
        if (candidate && answers(*candidate)) {
            watched = std::move(candidate);
            break;
        }
    }
    if (!watched) {
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::use_awaitable);
    }
    const auto session = co_await own_session();
    std::optional<asio::steady_timer::time_point> away_since;
    while (true) {
        timer.expires_after(kProbePeriod);
        co_await timer.async_wait(asio::use_awaitable);
        if (answers(*watched)) {
            away_since.reset();
            continue;
        }
        if (session && co_await session_ended(*session)) {
            co_return fmt::format("{} is gone and its logind session has ended; exiting", watched->description);
        }
        const auto now = asio::steady_timer::clock_type::now();
        if (!away_since) away_since = now;
        if (now - *away_since >= kGraceTime) {
            co_return fmt::format("{} is gone, so the session has ended; exiting", watched->description);
        }
    }
}

}  // namespace plovik::session_end
