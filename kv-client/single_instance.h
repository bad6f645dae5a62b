#pragma once

#include <string_view>

#include "common/error.h"

namespace kv_client {

// An advisory exclusive lock on <cache>/korvel/client_locks/<name> (the
// directories 0700, the file 0600), held while the object lives. Errors carry
// the debug forms "AlreadyRunning: ..." (naming the server and the lock
// file), "Io(...)" and "LockDirCreation".
class SingleInstance {
public:
    static plovik::Result<SingleInstance> create(std::string_view lock_name, std::string_view server = {});
    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&& other) noexcept;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

private:
    explicit SingleInstance(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kv_client
