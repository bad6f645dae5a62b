#include "watchers/src/config/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace watchers::config {

std::string Config::client_host() const {
    // 0.x.y.z is "this host" and cannot be connected to; the server listening
    // there is reachable on loopback. A NUL would cut the text short for
    // inet_pton, so such a host is never taken for an address.
    in_addr address{};
    if (host.find('\0') == std::string::npos && inet_pton(AF_INET, host.c_str(), &address) == 1 &&
        (ntohl(address.s_addr) >> 24) == 0) {
        return "127.0.0.1";
    }
    return host;
}

}  // namespace watchers::config
