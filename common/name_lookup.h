#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace plovik::name_lookup {

// What a lookup came to.
struct Answer {
    enum class End { Found, Failed, LateOrCancelled };
    End end = End::LateOrCancelled;
    std::vector<boost::asio::ip::address> addresses;  // with Found, never empty
    std::string failure;                              // with Failed, the name service's words
};

// Looks a host name up on a thread of its own. getaddrinfo can be neither
// awaited nor cancelled, and Asio's resolver thread is joined when the loop
// ends, so a name service that never answers would hold up whoever waits
// and the exit as well; this thread ends with its answer, or with the
// process. The wait ends at `deadline`, or when the awaiting operation is
// cancelled, with LateOrCancelled.
boost::asio::awaitable<Answer> look_up(std::string host, std::chrono::steady_clock::time_point deadline);

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6.
bool is_loopback(const boost::asio::ip::address& address);

}  // namespace plovik::name_lookup
