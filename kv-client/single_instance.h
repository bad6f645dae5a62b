#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/user_file.h"

namespace kv_client {

// An advisory exclusive lock on <cache>/korvel/client_locks/<name> (the
// directories 0700, the file 0600), held while the object lives; the file
// holds the holder's process id. Errors carry the debug forms
// "AlreadyRunning: ..." (naming the server and the lock file), "Io(...)"
// (naming the file when something else stands in its place) and
// "LockDirCreation".
class SingleInstance {
public:
    static plovik::Result<SingleInstance> create(std::string_view lock_name, std::string_view server = {});

    // Where the lock of that name is kept.
    static std::optional<std::filesystem::path> path(std::string_view lock_name);
    // The process that holds the lock of that name; nothing when none does.
    static std::optional<pid_t> holder(std::string_view lock_name);

private:
    explicit SingleInstance(plovik::FileDescriptor file) : file_(std::move(file)) {}
    plovik::FileDescriptor file_;
};

// The lock's name for a client of a server: loopback spellings of one server
// (localhost, [::1], 127.0.0.1 in any of its forms) are one name.
std::string lock_name(std::string_view client, std::string_view host, std::uint16_t port);

// The host as the lock names it: parsed as a URL's host, a loopback name as
// 127.0.0.1; a host that does not parse as it is.
std::string lock_host(std::string_view host);

}  // namespace kv_client
