#include "src/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace plovik::service_notify {
namespace {

// A path, or "@" for the abstract namespace.
const char* socket_name() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) return nullptr;
    return name;
}

}  // namespace

bool enabled() { return socket_name() != nullptr; }

void send(std::string_view message) {
    const char* name = socket_name();
    if (name == nullptr) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    if (length >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, name, length);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    // A service manager whose queue is full loses the line rather than
    // stopping the loop until it reads.
    if (::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
                 size) < 0) {
        plovik::log::get("plovik").warn("Could not notify the service manager: {}", plovik::errno_text(errno));
    }
    ::close(fd);
}

}  // namespace plovik::service_notify
