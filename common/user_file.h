#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace plovik {

// An open file descriptor, closed when the object goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// A file of the user's own directories (a lock, a kept pause) opened so that
// nothing put in its place can hang or mislead the program: never through a
// symbolic link, never waiting on a FIFO or a device, and only a regular
// file. `flags` gives the access mode and O_CREAT when wanted. Nothing when
// the file does not exist and is not to be created; the errors name the path
// ("... is a FIFO, not a regular file").
Result<std::optional<FileDescriptor>> open_user_file(const std::filesystem::path& path, int flags,
                                                     mode_t mode = 0600);

// The text of such a file, refused when longer than `limit` bytes; nothing
// when there is no file.
Result<std::optional<std::string>> read_user_file(const std::filesystem::path& path, std::size_t limit);

// "a FIFO", "a directory", "a symbolic link"... for messages.
std::string_view file_kind(mode_t mode);

}  // namespace plovik
