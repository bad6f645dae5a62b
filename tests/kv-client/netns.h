#pragma once

// What the tests run in a private network namespace share: a "remote"
// address on its loopback interface and host names of their own, so no
// traffic leaves the machine and nothing depends on its name service
// (netns_main.cpp sets it up).

#include <chrono>
#include <cstdlib>

#include "kv-models/models.h"

namespace netns_test {

inline constexpr const char* kRemote = "10.1.2.3";
inline constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "10.1.2.3 remote.test other.test\n"
    "127.0.0.9 loop.test\n"
    "::1 loop.test\n";

inline kv_models::Event sample_event() {
    kv_models::Event event;
    event.timestamp = kv_models::Timestamp(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1));
    event.data["app"] = "foot";
    event.data["title"] = "~";
    return event;
}

inline void clear_proxy_environment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

}  // namespace netns_test
