#include "kv-client/url.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace kv_client::url {
namespace {

using plovik::Error;
using plovik::Result;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


bool forbidden_domain_code_point(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    return std::strchr("#%/:<>?@[\\]^|", c) != nullptr && c != 0;
}

// One IPv4 part in decimal, octal (leading 0) or hex (leading 0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        base = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        base = 8;
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        const int digit = hex_value(c);
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; no overflow
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

Result<std::string> ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return plovik::fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = ipv4_number(part);
        if (!number) return plovik::fail("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return plovik::fail("invalid IPv4 address");
    if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return plovik::fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// Compressed at the first longest run of two or more zero pieces, lower-case
// hex, no IPv4 tail.
Result<std::string> ipv6(std::string_view inside) {
    const std::string text(inside);
    std::array<unsigned char, 16> bytes{};
    if (text.find('%') != std::string::npos || ::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
        return plovik::fail("invalid IPv6 address");
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
    std::size_t best = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) best = i, best_length = j - i;
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

Result<std::string> parse_host(std::string_view input) {
    // Tabs and line breaks are dropped from URL text before it is parsed.
    std::string cleaned;
    for (const char c : input)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    if (cleaned.empty()) return plovik::fail("empty host");
    if (cleaned.front() == '[') {
        if (cleaned.back() != ']') return plovik::fail("invalid IPv6 address");
        return ipv6(std::string_view(cleaned).substr(1, cleaned.size() - 2));
    }
    std::string domain = percent_decode(cleaned);
    for (char& c : domain) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return plovik::fail("international domain names are not supported");
        if (u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
    }
    if (domain.empty()) return plovik::fail("empty host");
    for (const char c : domain)
        if (forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return plovik::fail(fmt::format("forbidden character 0x{:02X} in the host", static_cast<unsigned char>(c)));
    if (ends_in_a_number(domain)) return ipv4(domain);
    return domain;
}

std::optional<boost::asio::ip::address> host_address(std::string_view parsed_host) {
    boost::system::error_code ec;
    std::string text(parsed_host);
    if (text.size() >= 2 && text.front() == '[') text = text.substr(1, text.size() - 2);
    const auto address = boost::asio::ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return address;
}

Result<Origin> http_origin(std::string_view host, std::uint16_t port, bool https) {
    const std::string_view scheme = https ? "https" : "http";
    auto parsed = parse_host(host);
    if (!parsed)
        return plovik::fail(
            Error(fmt::format("Invalid server URL {}://{}:{}", scheme, host, port), parsed.error()));
    Origin origin;
    origin.host = std::move(*parsed);
    origin.port = port;
    origin.https = https;
    origin.text = port == default_port(https) ? fmt::format("{}://{}", scheme, origin.host)
                                              : fmt::format("{}://{}:{}", scheme, origin.host, port);
    origin.address = host_address(origin.host);
    return origin;
}

}  // namespace kv_client::url
