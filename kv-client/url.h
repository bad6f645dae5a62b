#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"

namespace kv_client::url {

// Where requests go, in the form the URL rules give it.
struct Origin {
    std::string host;  // lower-case name, dotted IPv4, or a bracketed IPv6 address
    std::uint16_t port = 80;
    bool https = false;
    std::string text;  // "http://host[:port]" or "https://host[:port]": the scheme's own port is not written
    std::optional<boost::asio::ip::address> address;  // set when the host is an IP address
};

// The host of an http URL as the WHATWG URL parser reads it: percent-decoded,
// lower-cased, IPv4 numbers in any of their forms written as dotted decimal,
// IPv6 addresses compressed. Names outside ASCII are refused.
plovik::Result<std::string> parse_host(std::string_view input);

// Every "%XX" with two hex digits as the byte it stands for; the rest as it is.
std::string percent_decode(std::string_view text);

// "http://{host}:{port}" (or https://) parsed; the error names the URL.
plovik::Result<Origin> http_origin(std::string_view host, std::uint16_t port, bool https = false);

// The port the scheme's URLs leave out.
constexpr std::uint16_t default_port(bool https) { return https ? 443 : 80; }

// The address a parsed host stands for, if it is one.
std::optional<boost::asio::ip::address> host_address(std::string_view parsed_host);

}  // namespace kv_client::url
