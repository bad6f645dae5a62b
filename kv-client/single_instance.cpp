#include "kv-client/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/dirs.h"
#include "common/log.h"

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

plovik::Error io_error(int code) {
    // The message already holds the OS error's text, so it is not repeated as a cause.
    const std::string text = fmt::format("{} (os error {})", plovik::errno_text(code), code);
    return plovik::Error::with_debug(fmt::format("IO error: {}", text), fmt::format("Io({})", text));
}

plovik::Error lock_dir_creation() {
    return plovik::Error::with_debug("Failed to create lock directory", "LockDirCreation");
}

}  // namespace

plovik::Result<SingleInstance> SingleInstance::create(std::string_view lock_name, std::string_view server) {
    const auto cache = cache_dir();
    if (!cache) return plovik::fail(lock_dir_creation());
    const std::filesystem::path dir = *cache / "korvel" / "client_locks";
    if (!plovik::make_private_dirs(dir)) return plovik::fail(lock_dir_creation());

    const std::filesystem::path path = dir / lock_name;
    plovik::log::get("kv_client").debug("SingleInstance lockfile: {:?}", path.string());

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return plovik::fail(io_error(errno));
    ::fchmod(fd, 0600);  // a file left by an older run may be open to others
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) {
            const std::string holder =
                server.empty() ? std::string("another instance") : fmt::format("another agent for the server at {}", server);
            return plovik::fail(plovik::Error::with_debug(
                "Another instance is already running",
                fmt::format("AlreadyRunning: {} is running (it holds the lock file {})", holder, path.string())));
        }
        return plovik::fail(io_error(code));
    }
    return SingleInstance(fd);
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SingleInstance::~SingleInstance() {
    // Closing the file gives up the lock; the file itself stays.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kv_client
