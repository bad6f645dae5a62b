#pragma once

#include <string_view>

namespace plovik::service_notify {

// Whether a service manager that started us listens on NOTIFY_SOCKET.
bool enabled();

// Sends one datagram ("READY=1", "STATUS=...") to it; nothing when none listens.
void send(std::string_view message);

}  // namespace plovik::service_notify
