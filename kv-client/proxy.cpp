#include "kv-client/proxy.h"

#include <charconv>

#include <fmt/format.h>

#include "common/name_lookup.h"

namespace kv_client::proxy {
namespace {

using plovik::Error;
using plovik::Result;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The first of the two variables that is set and not empty.
std::optional<std::pair<std::string, std::string>> first_set(const Getenv& getenv, const char* a, const char* b) {
    for (const char* name : {a, b}) {
        const char* value = getenv(name);
        if (value != nullptr && !trim(value).empty()) return std::pair{std::string(name), std::string(trim(value))};
    }
    return std::nullopt;
}

// The error never repeats the value: it may hold a password.
Result<Proxy> parse(const std::string& variable, std::string_view text) {
    auto invalid = [&](std::string reason) {
        return plovik::fail(Error(fmt::format("Unusable proxy in {}", variable), Error(std::move(reason))));
    };
    std::string scheme = "http";
    if (const auto sep = text.find("://"); sep != std::string_view::npos) {
        scheme = lower(text.substr(0, sep));
        text.remove_prefix(sep + 3);
    }
    if (scheme != "http")
        return invalid(fmt::format("{}:// proxies are not supported, only http://",
                                   scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") ==
                                           std::string::npos
                                       ? scheme
                                       : "this kind of"));
    text = text.substr(0, text.find_first_of("/?#"));
    Proxy proxy;
    proxy.variable = variable;
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = text.substr(0, at);
        text.remove_prefix(at + 1);
        const auto colon = userinfo.find(':');
        const std::string user = url::percent_decode(userinfo.substr(0, colon));
        const std::string password =
            colon == std::string_view::npos ? std::string() : url::percent_decode(userinfo.substr(colon + 1));
        proxy.authorization = "Basic " + base64(user + ":" + password);
    }
    std::string_view host = text, port_text;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return invalid("invalid IPv6 address");
        host = text.substr(0, close + 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return invalid("invalid port");
            port_text = rest.substr(1);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    auto parsed = url::parse_host(host);
    if (!parsed) return invalid(parsed.error().message());
    proxy.host = std::move(*parsed);
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
            return invalid("invalid port");
        proxy.port = static_cast<std::uint16_t>(value);
    }
    return proxy;
}

bool loopback_name(std::string_view host) { return host == "localhost" || host.ends_with(".localhost"); }

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host) {
    const auto host_address = url::host_address(host);
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string entry = lower(trim(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (host_address) {
            const auto entry_address = url::host_address(entry);
            if (entry_address && *entry_address == *host_address) return true;
            continue;
        }
        if (entry.starts_with('.')) entry.erase(0, 1);
        while (entry.ends_with('.')) entry.pop_back();
        std::string_view name = host;
        while (name.ends_with('.')) name.remove_suffix(1);
        if (entry.empty()) continue;
        if (name == entry) return true;
        if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

Result<std::optional<Proxy>> for_origin(const url::Origin& origin, const Getenv& getenv) {
    const bool loopback =
        origin.address ? plovik::name_lookup::is_loopback(*origin.address) : loopback_name(origin.host);
    if (loopback) return std::nullopt;
    const auto setting = origin.https ? first_set(getenv, "https_proxy", "HTTPS_PROXY")
                                      : first_set(getenv, "http_proxy", "HTTP_PROXY");
    const auto chosen = setting ? setting : first_set(getenv, "all_proxy", "ALL_PROXY");
    if (!chosen) return std::nullopt;
    if (const auto no_proxy = first_set(getenv, "no_proxy", "NO_PROXY");
        no_proxy && no_proxy_matches(no_proxy->second, origin.host))
        return std::nullopt;
    auto proxy = parse(chosen->first, chosen->second);
    if (!proxy) return plovik::fail(proxy.error());
    return std::optional<Proxy>(std::move(*proxy));
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace kv_client::proxy
