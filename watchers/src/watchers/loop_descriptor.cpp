#include "watchers/src/watchers/loop_descriptor.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

namespace watchers::loop_descriptor {

plovik::Result<LoopDescriptor> LoopDescriptor::watch(asio::any_io_executor executor, int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return plovik::fail(plovik::errno_text(errno));
    return LoopDescriptor(asio::posix::stream_descriptor(std::move(executor), own));
}

asio::awaitable<plovik::Status> LoopDescriptor::readable() {
    co_return co_await wait(asio::posix::descriptor_base::wait_read);
}

asio::awaitable<plovik::Status> LoopDescriptor::writable() {
    co_return co_await wait(asio::posix::descriptor_base::wait_write);
}

bool LoopDescriptor::writable_now() const {
    // The descriptor is only read here; native_handle() is not const.
    auto& descriptor = const_cast<asio::posix::stream_descriptor&>(descriptor_);
    pollfd fd{descriptor.native_handle(), POLLOUT, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLOUT) != 0;
}

asio::awaitable<plovik::Status> LoopDescriptor::wait(asio::posix::descriptor_base::wait_type type) {
    auto [error] = co_await async_wait(type);
    if (error) co_return plovik::fail(error.message());
    co_return plovik::Status{};
}

}  // namespace watchers::loop_descriptor
