#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"

namespace kv_client::url {

// Where plain-HTTP requests go, in the form the URL rules give it.
struct Origin {
    std::string host;  // lower-case name, dotted IPv4, or a bracketed IPv6 address
    std::uint16_t port = 80;
    std::string text;  // "http://host[:port]": port 80 is not written
    std::optional<boost::asio::ip::address> address;  // set when the host is an IP address
};

// The host of an http URL as the WHATWG URL parser reads it: percent-decoded,
// lower-cased, IPv4 numbers in any of their forms written as dotted decimal,
// IPv6 addresses compressed. Names outside ASCII are refused.
plovik::Result<std::string> parse_host(std::string_view input);

// Every "%XX" with two hex digits as the byte it stands for; the rest as it is.
std::string percent_decode(std::string_view text);

// "http://{host}:{port}" parsed; the error names the URL.
plovik::Result<Origin> http_origin(std::string_view host, std::uint16_t port);

// The address a parsed host stands for, if it is one.
std::optional<boost::asio::ip::address> host_address(std::string_view parsed_host);

}  // namespace kv_client::url
