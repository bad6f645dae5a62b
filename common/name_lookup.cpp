#include "common/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.h"

namespace plovik::name_lookup {
namespace {

namespace asio = boost::asio;

asio::ip::address address_of(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
        return asio::ip::address_v4(ntohl(in.s_addr));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6.s6_addr), std::end(in6.s6_addr), bytes.begin());
    return asio::ip::address_v6(bytes);
}

// Shared by the thread and the waiting coroutine; whichever ends last frees it.
struct Lookup {
    std::mutex mutex;
    std::optional<Answer> answer;
    int woken = -1;  // an eventfd, written once the answer is in

    ~Lookup() {
        if (woken >= 0) ::close(woken);
    }

    void run(const std::string& host) {
        ::pthread_setname_np(::pthread_self(), "name lookup");
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        Answer got;
        const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        const int error = errno;
        if (status == 0) {
            for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
                if (a->ai_family == AF_INET || a->ai_family == AF_INET6) got.addresses.push_back(address_of(a->ai_addr));
            }
            freeaddrinfo(found);
            got.end = got.addresses.empty() ? Answer::End::Failed : Answer::End::Found;
            if (got.addresses.empty()) got.failure = "no address";
        } else {
            got.end = Answer::End::Failed;
            got.failure = status == EAI_SYSTEM ? errno_text(error) : gai_strerror(status);
        }
        {
            std::lock_guard lock(mutex);
            answer = std::move(got);
        }
        const std::uint64_t one = 1;
        (void)!::write(woken, &one, sizeof one);
    }
};

// Starts the lookup's thread with every signal blocked: they are the loop's.
bool start(const std::shared_ptr<Lookup>& lookup, const std::string& host) {
    sigset_t all;
    sigset_t before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    bool started = true;
    try {
        std::thread([lookup, host] { lookup->run(host); }).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

Answer failed(std::string why) {
    Answer answer;
    answer.end = Answer::End::Failed;
    answer.failure = std::move(why);
    return answer;
}

}  // namespace

asio::awaitable<Answer> look_up(std::string host, std::chrono::steady_clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    lookup->woken = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->woken < 0) co_return failed(errno_text(errno));
    auto executor = co_await asio::this_coro::executor;
    // The descriptor stays the lookup's: the thread may write to it after the
    // wait has given up. Released, not closed, so that the loop stops
    // watching it at once (a closed copy would stay watched while the
    // original is open).
    asio::posix::stream_descriptor answered(executor, lookup->woken);
    struct Release {
        asio::posix::stream_descriptor& descriptor;
        ~Release() { descriptor.release(); }
    } release{answered};
    if (!start(lookup, host)) co_return failed("no thread for the lookup");

    using namespace asio::experimental::awaitable_operators;
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer limit(executor, deadline);
    // A wake without the answer (the loop may report the descriptor ready
    // early) is waited through.
    while (true) {
        auto ended = co_await (answered.async_wait(asio::posix::stream_descriptor::wait_read, tuple_awaitable) ||
                               limit.async_wait(tuple_awaitable));
        {
            std::lock_guard lock(lookup->mutex);
            if (lookup->answer) co_return std::move(*lookup->answer);
        }
        if (ended.index() == 1 || std::get<0>(std::get<0>(ended))) co_return Answer{};
    }
}

bool is_loopback(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

}  // namespace plovik::name_lookup
