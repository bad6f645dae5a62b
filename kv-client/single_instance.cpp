#include "kv-client/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "common/dirs.h"
#include "common/log.h"
#include "kv-client/url.h"

namespace kv_client {
namespace {

std::optional<std::filesystem::path> cache_dir() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr) {
        std::filesystem::path path(xdg);
        if (path.is_absolute()) return path;
    }
    if (auto home = plovik::home_dir()) return *home / ".cache";
    return std::nullopt;
}

plovik::Error io_error(const std::string& text) {
    return plovik::Error::with_debug(fmt::format("IO error: {}", text), fmt::format("Io({})", text));
}

plovik::Error io_error(int code) {
    // The message already holds the OS error's text, so it is not repeated as a cause.
    return io_error(fmt::format("{} (os error {})", plovik::errno_text(code), code));
}

plovik::Error lock_dir_creation() {
    return plovik::Error::with_debug("Failed to create lock directory", "LockDirCreation");
}

// Long enough for any process id and its line end.
constexpr std::size_t kPidText = 24;

}  // namespace

std::optional<std::filesystem::path> SingleInstance::path(std::string_view lock_name) {
    const auto cache = cache_dir();
    if (!cache) return std::nullopt;
    return *cache / "korvel" / "client_locks" / lock_name;
}

plovik::Result<SingleInstance> SingleInstance::create(std::string_view lock_name, std::string_view server) {
    const auto path = SingleInstance::path(lock_name);
    if (!path || !plovik::make_private_dirs(path->parent_path())) return plovik::fail(lock_dir_creation());
    plovik::log::get("kv_client").debug("SingleInstance lockfile: {:?}", path->string());

    // Never through a link, never waiting on a FIFO: something else in the
    // file's place is named and refused.
    auto opened = plovik::open_user_file(*path, O_WRONLY | O_CREAT, 0600);
    if (!opened) return plovik::fail(io_error(opened.error().message()));
    plovik::FileDescriptor file = std::move(**opened);
    ::fchmod(file.get(), 0600);  // a file left by an older run may be open to others
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EWOULDBLOCK) {
            const std::string holder =
                server.empty() ? std::string("another instance") : fmt::format("another agent for the server at {}", server);
            return plovik::fail(plovik::Error::with_debug(
                "Another instance is already running",
                fmt::format("AlreadyRunning: {} is running (it holds the lock file {})", holder, path->string())));
        }
        return plovik::fail(io_error(code));
    }
    // Who holds it, for the commands that check whom they talk to.
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(file.get(), 0) != 0 ||
        ::pwrite(file.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        return plovik::fail(io_error(errno));
    }
    return SingleInstance(std::move(file));
}

std::optional<pid_t> SingleInstance::holder(std::string_view lock_name) {
    const auto path = SingleInstance::path(lock_name);
    if (!path) return std::nullopt;
    auto text = plovik::read_user_file(*path, kPidText);
    if (!text || !*text) return std::nullopt;
    pid_t pid = 0;
    const std::string& digits = **text;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || pid <= 0 || end == digits.data()) return std::nullopt;
    // A file left by a run that ended names a process that is gone.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return std::nullopt;
    return pid;
}

// Loopback spellings name one server: an agent for localhost and one for
// 127.0.0.1 would send every heartbeat twice.
std::string lock_host(std::string_view host) {
    auto parsed = url::parse_host(host);
    if (!parsed) return std::string(host);
    const std::string& name = *parsed;
    if (name == "localhost" || name.ends_with(".localhost") || name == "[::1]") return "127.0.0.1";
    return name;
}

std::string lock_name(std::string_view client, std::string_view host, std::uint16_t port) {
    return fmt::format("{}-at-{}-on-{}", client, lock_host(host), port);
}

}  // namespace kv_client
