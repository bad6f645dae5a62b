#include "common/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace plovik {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

std::string_view file_kind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "something else";
}

namespace {

Error not_regular(const std::filesystem::path& path, mode_t mode) {
    return Error(fmt::format("{} is {}, not a regular file", path.string(), file_kind(mode)));
}

}  // namespace

Result<std::optional<FileDescriptor>> open_user_file(const std::filesystem::path& path, int flags, mode_t mode) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT && (flags & O_CREAT) == 0) return std::optional<FileDescriptor>{};
        // A link (ELOOP), a directory (EISDIR), a FIFO without a reader
        // (ENXIO): say what stands there.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(not_regular(path, st.st_mode));
        return fail(fmt::format("Cannot open {}: {}", path.string(), errno_text(code)));
    }
    FileDescriptor file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(fmt::format("Cannot open {}: {}", path.string(), errno_text(errno)));
    if (!S_ISREG(st.st_mode)) return fail(not_regular(path, st.st_mode));
    return std::optional<FileDescriptor>(std::move(file));
}

Result<std::optional<std::string>> read_user_file(const std::filesystem::path& path, std::size_t limit) {
    auto file = open_user_file(path, O_RDONLY);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) return std::optional<std::string>{};
    std::string text;
    // One byte past the limit tells a longer file, whatever its size said.
    std::string buffer(limit + 1, '\0');
    while (text.size() <= limit) {
        const ssize_t got = ::read((*file)->get(), buffer.data(), limit + 1 - text.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(fmt::format("Cannot read {}: {}", path.string(), errno_text(errno)));
        if (got == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (text.size() > limit) return fail(fmt::format("{} is longer than {} bytes", path.string(), limit));
    return std::optional<std::string>(std::move(text));
}

}  // namespace plovik
