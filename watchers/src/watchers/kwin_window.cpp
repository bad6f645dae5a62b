#include "watchers/src/watchers/kwin_window.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"
#include "watchers/src/report_client.h"

namespace watchers::kwin_window {
namespace {

constexpr std::string_view kScriptingPath = "/Scripting";
constexpr std::string_view kScriptingInterface = "org.kde.kwin.Scripting";
constexpr std::string_view kKWinPath = "/KWin";
constexpr std::string_view kKWinInterface = "org.kde.KWin";
constexpr std::string_view kScriptInterface = "org.kde.kwin.Script";
constexpr std::string_view kVersionPrefix = "KWin version: ";
constexpr std::int8_t kDefaultMajorVersion = 5;

}  // namespace

// ---------------------------------------------------------------------------
// The version rules.

plovik::Result<std::int8_t> parse_major_version(std::string_view text) {
    // from_chars takes a "-" but no "+", and nothing else may surround the digits.
    std::string_view number = text.starts_with('+') ? text.substr(1) : text;
    const std::string_view digits = number.starts_with('-') && number.data() == text.data() ? number.substr(1) : number;
    const bool all_digits = !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    if (!all_digits) return plovik::fail(fmt::format("\"{}\" is not a version number", text));
    std::int8_t value = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) {
        return plovik::fail(fmt::format("\"{}\" is out of range for a version number", text));
    }
    return value;
}

plovik::Result<KWinVersion> parse_support_information(std::string_view text) {
    std::optional<std::string_view> line;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view current = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (current.ends_with('\r')) current.remove_suffix(1);
        if (current.starts_with(kVersionPrefix)) {
            line = current;
            break;
        }
    }
    if (!line) return plovik::fail("KWin version not found");

    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::string_view rest = *line;
    while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
    std::size_t start = rest.size();
    while (start > 0 && !is_space(rest[start - 1])) --start;
    const std::string_view word = rest.substr(start);

    auto major = parse_major_version(word.substr(0, word.find('.')));
    if (!major) return std::unexpected(std::move(major.error()));
    return KWinVersion{std::string(word), *major};
}

std::optional<std::int8_t> get_major_version_from_env() {
    const char* value = std::getenv("KDE_SESSION_VERSION");
    if (value == nullptr || !plovik::is_valid_utf8(value)) return std::nullopt;
    auto major = parse_major_version(value);
    if (!major) return std::nullopt;
    return *major;
}

std::string script_object_path(std::int8_t major_version, std::int32_t number) {
    return major_version >= 6 ? fmt::format("/Scripting/Script{}", number) : fmt::format("/{}", number);
}

// ---------------------------------------------------------------------------
// The script file and the calls to KWin.

namespace {

// The script file, in a directory of its own that only this user can enter,
// so that no other local user can plant a link or swap the text before KWin
// reads it. Both go when the file is removed or the handle is destroyed.
class ScriptFile {
public:
    static plovik::Result<ScriptFile> create(std::string_view text) {
        const char* tmpdir = std::getenv("TMPDIR");
        const std::filesystem::path base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
        std::string dir = (base / "plovik-kwin-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            return plovik::fail(write_error(std::filesystem::path(dir) / kScriptFileName, errno));
        }
        ScriptFile file(dir);
        const int fd = ::open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return plovik::fail(write_error(file.path_, errno));
        file.created_ = true;
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t written = ::write(fd, rest.data(), rest.size());
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) {
                const int code = errno;
                ::close(fd);
                return plovik::fail(write_error(file.path_, code));
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        if (::close(fd) != 0) return plovik::fail(write_error(file.path_, errno));
        return file;
    }

    ScriptFile(ScriptFile&& other) noexcept
        : dir_(std::move(other.dir_)), path_(std::move(other.path_)), created_(other.created_) {
        other.dir_.clear();
    }
    ScriptFile& operator=(ScriptFile&&) = delete;
    ~ScriptFile() { (void)remove(); }

    const std::filesystem::path& path() const { return path_; }

    plovik::Status remove() {
        if (dir_.empty()) return {};
        if (created_ && ::unlink(path_.c_str()) != 0 && errno != ENOENT) return remove_error(path_, errno);
        created_ = false;
        if (::rmdir(dir_.c_str()) != 0 && errno != ENOENT) return remove_error(dir_, errno);
        dir_.clear();
        return {};
    }

private:
    explicit ScriptFile(std::filesystem::path dir) : dir_(std::move(dir)), path_(dir_ / kScriptFileName) {}

    static plovik::Error write_error(const std::filesystem::path& path, int code) {
        return plovik::Error(plovik::errno_text(code))
            .context(fmt::format("Failed to write kwin script to {}", path.string()));
    }
    static plovik::Status remove_error(const std::filesystem::path& path, int code) {
        return plovik::fail(
            plovik::Error(plovik::errno_text(code)).context(fmt::format("Failed to remove {}", path.string())));
    }

    std::filesystem::path dir_;
    std::filesystem::path path_;
    bool created_ = false;
};

template <class... Args>
asio::awaitable<plovik::Result<sdbus::MethodReply>> call_kwin(dbus_connection::Connection& connection, std::string path,
                                                              std::string interface, std::string method, Args... args) {
    auto proxy = connection.proxy(std::string(kKWinBusName), std::move(path));
    if (!proxy) co_return std::unexpected(std::move(proxy.error()));
    co_return co_await connection.call_method(**proxy, std::move(interface), std::move(method), std::move(args)...);
}

template <class T>
asio::awaitable<plovik::Result<T>> call_scripting(dbus_connection::Connection& connection, std::string_view method,
                                                  auto... args) {
    auto reply = co_await call_kwin(connection, std::string(kScriptingPath), std::string(kScriptingInterface),
                                    std::string(method), std::move(args)...);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return dbus_connection::read_reply<T>(*reply);
}

asio::awaitable<plovik::Result<bool>> unload_on(dbus_connection::Connection& connection) {
    co_return co_await call_scripting<bool>(connection, "unloadScript", std::string(kPluginName));
}

}  // namespace

KWinScript::KWinScript(std::unique_ptr<dbus_connection::Connection> connection) : connection_(std::move(connection)) {}

KWinScript::~KWinScript() {
    if (!is_loaded_) return;
    // The main loop may be stopped or half torn down by now: the call runs on
    // a loop and a connection of its own.
    try {
        log().debug("Unloading KWin script");
        asio::io_context io(1);
        std::optional<plovik::Result<bool>> result;
        {
            auto connection = dbus_connection::Connection::open_session(io.get_executor());
            if (!connection) {
                result = std::unexpected(std::move(connection.error()));
            } else {
                asio::co_spawn(
                    io, unload_on(**connection), [&](std::exception_ptr failure, plovik::Result<bool> reply) {
                        result = failure ? plovik::Result<bool>(plovik::fail("the call failed")) : std::move(reply);
                        io.stop();
                    });
                io.run();
            }
        }
        if (!result) result = plovik::fail("the call did not complete");
        if (!*result) log().error("Problem during stopping KWin script: {}", result->error().message());
    } catch (const std::exception& e) {
        log().error("Problem during stopping KWin script: {}", e.what());
    }
}

asio::awaitable<plovik::Result<bool>> KWinScript::is_script_loaded() {
    co_return co_await call_scripting<bool>(*connection_, "isScriptLoaded", std::string(kPluginName));
}

asio::awaitable<plovik::Result<bool>> KWinScript::unload() { co_return co_await unload_on(*connection_); }

asio::awaitable<plovik::Status> KWinScript::load() {
    auto file = ScriptFile::create(script_text());
    if (!file) co_return std::unexpected(std::move(file.error()));
    auto number = co_await get_registered_number(file->path());
    if (!number) co_return std::unexpected(std::move(number.error()));
    // KWin holds the script from here on, whatever happens next, so releasing
    // the handle must unload it.
    is_loaded_ = true;
    log().debug("Starting KWin script {}", *number);
    auto started = co_await start(*number);
    if (auto removed = file->remove(); !removed) co_return removed;
    co_return started;
}

asio::awaitable<plovik::Result<std::int32_t>> KWinScript::get_registered_number(const std::filesystem::path& path) {
    if (!plovik::is_valid_utf8(path.native())) co_return plovik::fail("Temporary file path is not valid");
    auto number =
        co_await call_scripting<std::int32_t>(*connection_, "loadScript", path.native(), std::string(kPluginName));
    // KWin answers -1, and registers nothing, while a script of that name is
    // registered: there is no script of that number to run or unload.
    if (number && *number < 0) {
        co_return plovik::fail(fmt::format("KWin refused to load the script: it answered {} (a script named \"{}\" "
                                           "is registered already)",
                                           *number, kPluginName));
    }
    co_return number;
}

asio::awaitable<plovik::Status> KWinScript::start(std::int32_t number) {
    const std::int8_t major = co_await get_major_version();
    auto run =
        co_await call_kwin(*connection_, script_object_path(major, number), std::string(kScriptInterface), "run");
    if (!run) co_return plovik::fail(run.error().context("Error on starting the script"));
    // KWin drops a script that fails while it loads and still answers the run
    // call with success; only asking again shows it.
    auto still_loaded = co_await is_script_loaded();
    if (!still_loaded) co_return std::unexpected(std::move(still_loaded.error()));
    if (!*still_loaded) co_return plovik::fail("KWin dropped the script after starting it");
    co_return plovik::Status();
}

asio::awaitable<std::int8_t> KWinScript::get_major_version() {
    if (const auto from_env = get_major_version_from_env()) {
        log().debug("KWin version from KDE_SESSION_VERSION: {}", *from_env);
        co_return *from_env;
    }
    auto from_dbus = co_await get_major_version_from_dbus();
    if (!from_dbus) {
        log().error("Failed to get KWin version: {}", from_dbus.error().message());
        co_return kDefaultMajorVersion;
    }
    co_return *from_dbus;
}

asio::awaitable<plovik::Result<std::int8_t>> KWinScript::get_major_version_from_dbus() {
    auto reply =
        co_await call_kwin(*connection_, std::string(kKWinPath), std::string(kKWinInterface), "supportInformation");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto text = dbus_connection::read_reply<std::string>(*reply);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto version = parse_support_information(*text);
    if (!version) co_return std::unexpected(std::move(version.error()));
    log().debug("KWin version from DBus: {}, major version: {}", version->word, version->major);
    co_return version->major;
}

// ---------------------------------------------------------------------------
// The watcher.

namespace {

// A Plasma session on X11 is left to the X11 window watcher.
bool x11_session() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && plovik::is_valid_utf8(wayland)) return false;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type != nullptr && std::string_view(type) == "x11";
}

// A script left registered by an earlier run is removed before a fresh one
// is loaded.
asio::awaitable<plovik::Status> unload_leftover(KWinScript& script) {
    auto leftover = co_await script.is_script_loaded();
    if (!leftover) co_return std::unexpected(std::move(leftover.error()));
    if (*leftover) {
        log().debug("KWin script is already loaded, unloading");
        auto unloaded = co_await script.unload();
        if (!unloaded) co_return std::unexpected(std::move(unloaded.error()));
    }
    co_return plovik::Status();
}

}  // namespace

asio::awaitable<plovik::Status> send_active_window(std::shared_ptr<ReportClient> client,
                                                   std::shared_ptr<ActiveWindowSlot> active_window) {
    // Held for the whole report, retries included: a notification waits.
    auto locked = co_await active_window->lock();
    const auto& window = locked.window();
    if (!window) {
        log().info("No active window information known yet until window is changed");
        co_return plovik::Status();
    }
    co_return co_await client->send_active_window(window->resource_class, window->caption);
}

WindowWatcher::WindowWatcher(std::unique_ptr<KWinScript> kwin_script, std::unique_ptr<CallbackService> service,
                             std::shared_ptr<ActiveWindowSlot> active_window)
    : kwin_script_(std::move(kwin_script)), service_(std::move(service)), active_window_(std::move(active_window)) {}

WindowWatcher::~WindowWatcher() = default;

asio::awaitable<plovik::Result<std::unique_ptr<WindowWatcher>>> WindowWatcher::create(
    std::shared_ptr<ReportClient> /*client*/) {
    auto connection = dbus_connection::Connection::open_session(co_await asio::this_coro::executor);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto script = std::make_unique<KWinScript>(std::move(*connection));

    // The callback name first: a script found loaded while another process
    // owns the name belongs to a running agent, and must be left alone. The
    // name is also on the bus before the script can call it, so the window
    // the script reports at load is not lost.
    auto active_window = std::make_shared<ActiveWindowSlot>();
    auto service = co_await CallbackService::start(active_window);
    if (!service) co_return std::unexpected(std::move(service.error()));

    auto cleared = co_await unload_leftover(*script);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    if (x11_session()) co_return plovik::fail("X11 should be tried instead");

    auto loaded = co_await script->load();
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    co_return std::make_unique<WindowWatcher>(std::move(script), std::move(*service), std::move(active_window));
}

asio::awaitable<plovik::Status> WindowWatcher::run_iteration(std::shared_ptr<ReportClient> client) {
    KWinPresence presence;
    {
        auto locked = co_await active_window_->lock();
        presence = locked.presence();
    }
    const bool bus_lost = kwin_script_->bus_lost();
    if (!presence.on_bus || bus_lost) {
        // The KWin that held the script is gone, and the script with it.
        if (!presence.on_bus) kwin_script_->forget();
        log().trace("KWin is not on the session bus");
        if (!kwin_gone_) {
            kwin_gone_ = true;
            log().error("KWin is not on the session bus ({}); no window is reported until it is back",
                        bus_lost ? "the connection to the bus was lost" : "it ended or is restarting");
        }
        co_return plovik::Status();
    }
    if (presence.arrivals != arrivals_seen_) {
        // A new KWin knows nothing of the script. The slot is not held while
        // it loads: the script reports the active window at load.
        auto loaded = co_await unload_leftover(*kwin_script_);
        if (loaded) loaded = co_await kwin_script_->load();
        if (!loaded) co_return std::unexpected(loaded.error().context("Failed to load the script into the new KWin"));
        arrivals_seen_ = presence.arrivals;
        kwin_gone_ = false;
        log().info("KWin is on the session bus again; the script is loaded into it and windows are reported");
    }
    co_return co_await send_active_window(std::move(client), active_window_);
}

}  // namespace watchers::kwin_window
