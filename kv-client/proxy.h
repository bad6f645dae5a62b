#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"
#include "kv-client/url.h"

namespace kv_client::proxy {

// An http:// proxy: plain-HTTP requests go to it in absolute form, HTTPS
// ones through a CONNECT tunnel.
struct Proxy {
    std::string host;  // parsed as a URL host
    std::uint16_t port = 80;
    std::string authorization;  // "Basic ..." when the proxy URL has user info, else empty
    std::string variable;       // the environment variable it came from
};

using Getenv = std::function<const char*(const char*)>;

// The proxy that requests to this server go through, from HTTP_PROXY /
// http_proxy (HTTPS_PROXY / https_proxy for an https origin), else ALL_PROXY / all_proxy, unless NO_PROXY / no_proxy names the
// server or the server is on a loopback address or named localhost. A proxy
// that cannot be used (another scheme, an unreadable URL) is an error naming
// its variable.
plovik::Result<std::optional<Proxy>> for_origin(const url::Origin& origin, const Getenv& getenv);

// NO_PROXY's forms: "*", host names, domain suffixes with or without a leading
// dot, IP addresses; separated by commas.
bool no_proxy_matches(std::string_view list, std::string_view host);

std::string base64(std::string_view bytes);

}  // namespace kv_client::proxy
