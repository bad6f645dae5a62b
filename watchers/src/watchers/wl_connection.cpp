#include "watchers/src/watchers/wl_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <wayland-client.h>

#include "common/log.h"
#include "common/utf8.h"

#include "cosmic-toplevel-info-unstable-v1-client-protocol.h"
#include "ext-foreign-toplevel-list-v1-client-protocol.h"
#include "ext-idle-notify-v1-client-protocol.h"
#include "kde-idle-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace watchers::wl_connection {

namespace asio = boost::asio;

namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers::wl_connection");
    return logger;
}

// libwayland writes its complaints ("error: XDG_RUNTIME_DIR is invalid or
// not set in the environment.") to standard error unless told otherwise.
void library_message(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    log().warn("{}", text);
}

void route_library_messages() {
    static std::once_flag once;
    std::call_once(once, [] { wl_log_set_handler_client(library_message); });
}

void sync_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }

constexpr wl_callback_listener kSyncListener{.done = sync_done};

// A read announced with wl_display_prepare_read_queue must be either done or
// cancelled, also when the wait for it is cut off.
class ReadIntent {
public:
    explicit ReadIntent(wl_display* display) : display_(display) {}
    ~ReadIntent() {
        if (display_ != nullptr) wl_display_cancel_read(display_);
    }
    ReadIntent(const ReadIntent&) = delete;
    ReadIntent& operator=(const ReadIntent&) = delete;
    int read() { return wl_display_read_events(std::exchange(display_, nullptr)); }

private:
    wl_display* display_;
};

struct WrapperDeleter {
    void operator()(wl_display* wrapper) const { wl_proxy_wrapper_destroy(wrapper); }
};

// The versions asked for: from the lowest that works up to the highest that
// the agent's bindings know.
struct VersionRange {
    std::uint32_t min;
    std::uint32_t max;
};
constexpr VersionRange kSeat{1, 10};
constexpr VersionRange kIdleNotifier{1, 2};
constexpr VersionRange kKdeIdle{1, 1};
constexpr VersionRange kToplevelManager{1, 3};
constexpr VersionRange kForeignToplevelList{1, 1};
// Version 1 reports titles on its own handles, which the watcher does not read.
constexpr VersionRange kCosmicToplevelInfo{2, 3};

// How long a closing connection waits for the compositor to read what it sent.
constexpr std::chrono::milliseconds kCloseWait{250};

void registry_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
    static_cast<std::vector<Global>*>(data)->push_back(Global{name, interface, version});
}

void registry_global_remove(void* data, wl_registry*, std::uint32_t name) {
    std::erase_if(*static_cast<std::vector<Global>*>(data), [name](const Global& g) { return g.name == name; });
}

constexpr wl_registry_listener kRegistryListener{
    .global = registry_global,
    .global_remove = registry_global_remove,
};

std::string dispatch_error_text(wl_display* display) {
    const int code = wl_display_get_error(display);
    if (code == EPROTO) {
        const wl_interface* interface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t protocol_code = wl_display_get_protocol_error(display, &interface, &id);
        return fmt::format("Protocol error {} on {}@{}", protocol_code, interface ? interface->name : "unknown", id);
    }
    return plovik::errno_text(code != 0 ? code : errno);
}

}  // namespace

void ProxyDeleter::operator()(void* proxy) const { wl_proxy_destroy(static_cast<wl_proxy*>(proxy)); }

void WlEventConnection::DisplayDeleter::operator()(wl_display* display) const {
    // Requests sent just before, destructors among them, must reach the
    // compositor; one that sees the hang-up first drops what it had not read.
    // So the connection is half-closed, and the compositor's own close awaited
    // for a moment, whatever it still sends being of no use now.
    if (wl_display_flush(display) >= 0) {
        const int fd = wl_display_get_fd(display);
        if (::shutdown(fd, SHUT_WR) == 0) {
            const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
            std::array<char, 4096> discarded;
            while (true) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                pollfd readable{fd, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
                const ssize_t n = ::recv(fd, discarded.data(), discarded.size(), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            }
        }
    }
    wl_display_disconnect(display);
}

void WlEventConnection::QueueDeleter::operator()(wl_event_queue* queue) const { wl_event_queue_destroy(queue); }

asio::awaitable<plovik::Result<WlEventConnection>> WlEventConnection::connect() {
    route_library_messages();
    // Without either variable there is no compositor of this session to ask;
    // the library would otherwise guess "wayland-0".
    if (std::getenv("WAYLAND_SOCKET") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        co_return plovik::fail(plovik::Error("Unable to connect to Wayland compositor",
                                             plovik::Error("Neither WAYLAND_SOCKET nor WAYLAND_DISPLAY is set")));
    }
    WlEventConnection connection;
    connection.display_.reset(wl_display_connect(nullptr));
    if (!connection.display_) {
        co_return plovik::fail(
            plovik::Error("Unable to connect to Wayland compositor", plovik::Error(plovik::errno_text(errno))));
    }
    wl_display* display = connection.display_.get();
    auto socket =
        loop_descriptor::LoopDescriptor::watch(co_await asio::this_coro::executor, wl_display_get_fd(display));
    if (!socket)
        co_return plovik::fail(plovik::Error("Unable to connect to Wayland compositor", std::move(socket.error())));
    connection.socket_.emplace(std::move(*socket));
    connection.queue_.reset(wl_display_create_queue(display));
    connection.globals_ = std::make_unique<std::vector<Global>>();

    // Objects made from a wrapper on the queue, and all that they create in
    // turn, deliver their events on that queue.
    std::unique_ptr<wl_display, WrapperDeleter> wrapper(static_cast<wl_display*>(wl_proxy_create_wrapper(display)));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper.get()), connection.queue_.get());
    connection.registry_.reset(wl_display_get_registry(wrapper.get()));
    wl_registry_add_listener(connection.registry_.get(), &kRegistryListener, connection.globals_.get());
    if (auto synced = co_await connection.sync(); !synced) {
        co_return plovik::fail(plovik::Error("Failed to read the compositor's globals", std::move(synced.error())));
    }
    // A second registry, dropped at once: the compositor announces its globals
    // there too, and nothing listens to them.
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(wl_display_get_registry(wrapper.get())));
    connection.link_ = display_link::Link(display_link::wayland_compositor());
    connection.link_.up();
    co_return connection;
}

plovik::Result<void*> WlEventConnection::bind(const wl_interface& interface, std::uint32_t min_version,
                                              std::uint32_t max_version) {
    for (const Global& global : *globals_) {
        if (global.interface != interface.name) continue;
        if (global.version < min_version) {
            return plovik::fail(fmt::format("{} is offered at version {}, below the lowest supported version {}",
                                            interface.name, global.version, min_version));
        }
        const std::uint32_t version = std::min(global.version, max_version);
        return wl_registry_bind(registry_.get(), global.name, &interface, version);
    }
    return plovik::fail(fmt::format("{} is not offered by the compositor", interface.name));
}

namespace {

template <class T>
plovik::Result<Proxy<T>> owned(plovik::Result<void*> bound) {
    if (!bound) return std::unexpected(std::move(bound.error()));
    return Proxy<T>(static_cast<T*>(*bound));
}

}  // namespace

plovik::Result<Proxy<wl_seat>> WlEventConnection::bind_seat() {
    return owned<wl_seat>(bind(wl_seat_interface, kSeat.min, kSeat.max));
}

plovik::Result<Proxy<ext_idle_notifier_v1>> WlEventConnection::bind_idle_notifier() {
    return owned<ext_idle_notifier_v1>(bind(ext_idle_notifier_v1_interface, kIdleNotifier.min, kIdleNotifier.max));
}

plovik::Result<Proxy<org_kde_kwin_idle>> WlEventConnection::bind_kde_idle() {
    return owned<org_kde_kwin_idle>(bind(org_kde_kwin_idle_interface, kKdeIdle.min, kKdeIdle.max));
}

plovik::Result<Proxy<zwlr_foreign_toplevel_manager_v1>> WlEventConnection::bind_toplevel_manager() {
    return owned<zwlr_foreign_toplevel_manager_v1>(
        bind(zwlr_foreign_toplevel_manager_v1_interface, kToplevelManager.min, kToplevelManager.max));
}

plovik::Result<Proxy<ext_foreign_toplevel_list_v1>> WlEventConnection::bind_foreign_toplevel_list() {
    return owned<ext_foreign_toplevel_list_v1>(
        bind(ext_foreign_toplevel_list_v1_interface, kForeignToplevelList.min, kForeignToplevelList.max));
}

plovik::Result<Proxy<zcosmic_toplevel_info_v1>> WlEventConnection::bind_cosmic_toplevel_info() {
    return owned<zcosmic_toplevel_info_v1>(
        bind(zcosmic_toplevel_info_v1_interface, kCosmicToplevelInfo.min, kCosmicToplevelInfo.max));
}

plovik::Result<Proxy<ext_idle_notification_v1>> WlEventConnection::create_idle_notification(std::uint32_t timeout_ms) {
    auto seat = bind_seat();
    if (!seat) return std::unexpected(std::move(seat.error()));
    auto notifier = bind_idle_notifier();
    if (!notifier) return std::unexpected(std::move(notifier.error()));
    return Proxy<ext_idle_notification_v1>(
        ext_idle_notifier_v1_get_idle_notification(notifier->get(), timeout_ms, seat->get()));
}

plovik::Result<Proxy<org_kde_kwin_idle_timeout>> WlEventConnection::create_kde_idle_timeout(std::uint32_t timeout_ms) {
    auto seat = bind_seat();
    if (!seat) return std::unexpected(std::move(seat.error()));
    auto idle = bind_kde_idle();
    if (!idle) return std::unexpected(std::move(idle.error()));
    return Proxy<org_kde_kwin_idle_timeout>(org_kde_kwin_idle_get_idle_timeout(idle->get(), seat->get(), timeout_ms));
}

void WlEventConnection::flush() { wl_display_flush(display_.get()); }

void WlEventConnection::when_readable(std::function<void()> heard) {
    if (watch_->armed) return;
    watch_->armed = true;
    socket_->when_readable([weak = std::weak_ptr<Watch>(watch_), heard = std::move(heard)](bool ready) {
        const auto watch = weak.lock();
        if (!watch) return;
        watch->armed = false;
        if (ready && !watch->syncing) heard();
    });
}

asio::awaitable<plovik::Status> WlEventConnection::flush_all() {
    while (wl_display_flush(display_.get()) < 0) {
        // A compositor that closed the connection may have said why first
        // (a protocol error): that is read, not lost behind EPIPE.
        if (errno == EPIPE) break;
        if (errno != EAGAIN) co_return plovik::fail(dispatch_error_text(display_.get()));
        if (auto room = co_await socket_->writable(); !room) co_return room;
    }
    co_return plovik::Status{};
}

asio::awaitable<plovik::Status> WlEventConnection::sync() {
    wl_display* display = display_.get();
    wl_event_queue* queue = queue_.get();
    // On a broken connection a round trip would still make its sync object,
    // whose id only the compositor could free: every failed iteration would
    // keep one.
    if (wl_display_get_error(display) != 0) co_return plovik::fail(dispatch_error_text(display));
    // What earlier round trips left unsent goes first: while the compositor
    // reads nothing, requests then wait here instead of overfilling
    // libwayland's buffer, which would break the connection.
    if (auto sent = co_await flush_all(); !sent) co_return sent;

    watch_->syncing = true;
    struct Synced {
        Watch& watch;
        ~Synced() { watch.syncing = false; }
    } synced{*watch_};
    bool done = false;
    Proxy<wl_callback> callback(wl_display_sync(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(callback.get()), queue);
    wl_callback_add_listener(callback.get(), &kSyncListener, &done);
    while (!done) {
        // Events already read for this queue must be dispatched before a read
        // can be announced.
        if (wl_display_prepare_read_queue(display, queue) != 0) {
            if (wl_display_dispatch_queue_pending(display, queue) < 0)
                co_return plovik::fail(dispatch_error_text(display));
            continue;
        }
        ReadIntent intent(display);
        if (auto sent = co_await flush_all(); !sent) co_return sent;
        if (auto ready = co_await socket_->readable(); !ready) co_return ready;
        if (intent.read() < 0 || wl_display_dispatch_queue_pending(display, queue) < 0)
            co_return plovik::fail(dispatch_error_text(display));
    }
    co_return plovik::Status{};
}

asio::awaitable<plovik::Status> WlEventConnection::roundtrip() {
    auto synced = co_await sync();
    if (!synced) {
        if (lost()) link_.down();
        co_return plovik::fail(fmt::format("Event queue is not processed: {}", synced.error().message()));
    }
    co_return synced;
}

bool WlEventConnection::lost() const { return display_ && wl_display_get_error(display_.get()) != 0; }

bool display_reachable() {
    if (std::getenv("WAYLAND_SOCKET") != nullptr) return true;  // trying would use it up
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) return false;
    route_library_messages();
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return false;
    wl_display_disconnect(display);
    return true;
}

plovik::Result<std::uint32_t> timeout_ms(std::chrono::nanoseconds idle_timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle_timeout).count();
    if (ms < 0 || ms > std::numeric_limits<std::uint32_t>::max()) {
        return plovik::fail(fmt::format("Idle timeout of {} ms does not fit in 32 bits", ms));
    }
    return static_cast<std::uint32_t>(ms);
}

std::string object_id(const void* proxy) {
    auto* p = static_cast<wl_proxy*>(const_cast<void*>(proxy));
    return fmt::format("{}@{}", wl_proxy_get_class(p), wl_proxy_get_id(p));
}

std::string wire_text(const char* text) {
    return text == nullptr ? std::string() : plovik::to_valid_utf8(text);
}

bool has_state(const wl_array* states, std::uint32_t value) {
    const auto* bytes = static_cast<const char*>(states->data);
    for (std::size_t offset = 0; offset + sizeof(std::uint32_t) <= states->size; offset += sizeof(std::uint32_t)) {
        std::uint32_t state;
        std::memcpy(&state, bytes + offset, sizeof state);
        if (state == value) return true;
    }
    return false;
}

std::string state_bytes(const wl_array* states) {
    const auto* bytes = static_cast<const unsigned char*>(states->data);
    return fmt::format("[{}]", fmt::join(bytes, bytes + states->size, ", "));
}

}  // namespace watchers::wl_connection
