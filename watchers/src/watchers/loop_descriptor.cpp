#include "watchers/src/watchers/loop_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

LoopDescriptor::LoopDescriptor(LoopDescriptor&& other) noexcept
    : descriptor_(std::move(other.descriptor_)), resting_(std::exchange(other.resting_, -1)) {}

LoopDescriptor& LoopDescriptor::operator=(LoopDescriptor&& other) noexcept {
    if (this != &other) {
        if (resting_ >= 0) ::close(resting_);
        descriptor_ = std::move(other.descriptor_);
        resting_ = std::exchange(other.resting_, -1);
    }
    return *this;
}

LoopDescriptor::~LoopDescriptor() {
    if (resting_ >= 0) ::close(resting_);
}

int LoopDescriptor::fd() const {
    if (resting_ >= 0) return resting_;
    // The descriptor is only read here; native_handle() is not const.
    return const_cast<asio::posix::stream_descriptor&>(descriptor_).native_handle();
}

bool LoopDescriptor::writable_now() const {
    pollfd fd{this->fd(), POLLOUT, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLOUT) != 0;
}

void LoopDescriptor::rest() {
    if (resting_ < 0 && descriptor_.is_open()) resting_ = descriptor_.release();
}

void LoopDescriptor::wake() {
    // Should the loop refuse it, the wait fails on the closed descriptor
    // and the socket stays here, to be closed with the rest.
    boost::system::error_code error;
    descriptor_.assign(resting_, error);
    if (!error) resting_ = -1;
}

asio::awaitable<plovik::Status> LoopDescriptor::wait(asio::posix::descriptor_base::wait_type type) {
    auto [error] = co_await async_wait(type);
    if (error) co_return plovik::fail(error.message());
    co_return plovik::Status{};
}

}  // namespace watchers::loop_descriptor
