#include "kv-client/kv_client.h"

#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.h"
#include "kv-client/http_connection.h"
#include "kv-client/proxy.h"
#include "kv-client/url.h"

namespace kv_client {
namespace {

using plovik::Error;
using plovik::Result;
using plovik::Status;

Result<std::string> read_hostname() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return plovik::fail(Error("Failed to read the host name", Error(plovik::errno_text(errno))));
    return plovik::to_valid_utf8(buffer);  // host names are bytes to the kernel
}

// A bucket name is one path segment: everything but the unreserved characters
// is percent-encoded, so that a '/', '?' or '#' in it cannot change the request.
void append_path_segment(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

bool valid_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// Retry-After as seconds from now: a number of seconds, or an HTTP date.
std::optional<long long> retry_after_seconds(const std::string& value) {
    if (value.empty()) return std::nullopt;
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc() && end == value.data() + value.size()) return std::max(seconds, 0LL);
    std::tm tm{};
    const char* rest = ::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (rest == nullptr || *rest != '\0') return std::nullopt;
    return std::max<long long>(static_cast<long long>(::timegm(&tm)) - static_cast<long long>(std::time(nullptr)), 0);
}

// The answer's details the delivery's rules read, as causes with fixed texts.
Error status_error(const http::Answer& answer, const std::string& url, const std::optional<proxy::Proxy>& proxy) {
    std::optional<Error> details;
    if (answer.status >= 300 && answer.status <= 399 && !answer.location.empty())
        details = Error("redirected to " + answer.location);
    if (const auto wait = retry_after_seconds(answer.retry_after)) {
        const std::string text = fmt::format("retry after {} s", *wait);
        details = details ? Error(text, std::move(*details)) : Error(text);
    }
    const std::string message =
        answer.status == 407 && proxy
            ? fmt::format("the proxy {}:{} (from {}) wants credentials ({}) for url ({})", proxy->host, proxy->port,
                          proxy->variable, answer.status_text(), url)
            : fmt::format("server answered {} for url ({})", answer.status_text(), url);
    return details ? Error(message, std::move(*details)) : Error(message);
}

}  // namespace

struct KvClient::Impl {
    std::string base_url;
    std::string name;
    std::string hostname;
    std::unique_ptr<http::Client> http;
    std::optional<proxy::Proxy> proxy;
    std::optional<SingleInstance> lock;
    // Each bucket's heartbeat request, kept so that the next one reuses its
    // buffers: its URL while the pulsetime stays, and the body's capacity.
    struct Request {
        std::string url;
        double pulsetime = 0;
        std::string body;
        bool in_flight = false;
    };
    std::map<std::string, Request, std::less<>> requests;

    // The status rule: 200-299 succeed, and 304 where the caller allows it.
    Status check(const Result<http::Answer>& answer, const std::string& url, bool accept_not_modified) const {
        if (!answer) return plovik::fail(answer.error());
        const bool ok = (answer->status >= 200 && answer->status <= 299) ||
                        (accept_not_modified && answer->status == 304);
        if (!ok) return plovik::fail(status_error(*answer, url, proxy));
        return Status{};
    }
};

plovik::Result<std::unique_ptr<KvClient>> KvClient::new_with_api_key(asio::any_io_executor executor,
                                                                     const std::string& host, std::uint16_t port,
                                                                     std::string name,
                                                                     std::optional<std::string> api_key,
                                                                     std::optional<tls::Settings> https,
                                                                     bool single_instance) {
    auto origin = url::http_origin(host, port, https.has_value());
    if (!origin) return plovik::fail(origin.error());
    auto hostname = read_hostname();
    if (!hostname) return plovik::fail(hostname.error());

    std::vector<http::Header> headers{{"content-type", "application/json"}, {"accept", "*/*"}};
    if (api_key) {
        std::string value = fmt::format("Bearer {}", *api_key);
        if (!valid_header_value(value))
            return plovik::fail(Error("invalid HTTP header value for authorization",
                                      Error("the API key contains a control character")));
        headers.push_back({"authorization", std::move(value)});
    }
    auto proxy = proxy::for_origin(*origin, [](const char* variable) { return std::getenv(variable); });
    if (!proxy) return plovik::fail(proxy.error());
    std::shared_ptr<tls::Context> tls_context;
    if (https) {
        auto made = tls::make_context(*https);
        if (!made) return plovik::fail(made.error());
        tls_context = std::move(*made);
    }
    std::string base_url = origin->text + "/";
    std::optional<SingleInstance> lock;
    if (single_instance) {
        const std::string server = fmt::format("{}:{}", host, port);
        auto taken = SingleInstance::create(lock_name(name, origin->host, port), server);
        if (!taken) return plovik::fail(taken.error());
        lock = std::move(*taken);
    }
    auto client =
        http::Client::create(std::move(executor), std::move(*origin), std::move(headers), *proxy, std::move(tls_context));
    if (!client) return plovik::fail(client.error());

    return std::unique_ptr<KvClient>(new KvClient(std::make_unique<Impl>(Impl{
        std::move(base_url), std::move(name), std::move(*hostname), std::move(*client), std::move(*proxy),
        std::move(lock), {}})));
}

KvClient::KvClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KvClient::~KvClient() = default;

const std::string& KvClient::base_url() const { return impl_->base_url; }
const std::string& KvClient::name() const { return impl_->name; }
const std::string& KvClient::hostname() const { return impl_->hostname; }

asio::awaitable<plovik::Status> KvClient::create_bucket_simple(std::string bucket_name, std::string bucket_type) {
    kv_models::Bucket bucket;
    bucket.id = bucket_name;
    bucket.type = std::move(bucket_type);
    bucket.client = impl_->name;
    bucket.hostname = impl_->hostname;
    std::string url = impl_->base_url + "api/0/buckets/";
    append_path_segment(url, bucket_name);
    const std::string body = kv_models::to_text(bucket);
    co_return impl_->check(co_await impl_->http->post(url, body), url, true);
}

asio::awaitable<plovik::Status> KvClient::heartbeat(const std::string& bucket_name, const kv_models::Event& event,
                                                    double pulsetime) {
    // A second heartbeat of the bucket at the same time (the one that ends
    // an event at a pause) writes into a fresh one.
    Impl::Request& kept = impl_->requests.try_emplace(bucket_name).first->second;
    Impl::Request fresh;
    Impl::Request& request = kept.in_flight ? fresh : kept;
    request.in_flight = true;
    if (request.url.empty() || request.pulsetime != pulsetime) {
        // "{}api/0/buckets/{}/heartbeat?pulsetime={}", put together without
        // a format pattern to parse.
        request.url.clear();
        request.url += impl_->base_url;
        request.url += "api/0/buckets/";
        append_path_segment(request.url, bucket_name);
        request.url += "/heartbeat?pulsetime=";
        request.url += pulsetime_text(pulsetime);
        request.pulsetime = pulsetime;
    }
    request.body.clear();
    kv_models::append_event(request.body, event);
    auto answer = co_await impl_->http->post(request.url, request.body);
    // Only once it is answered: a frame that the loop destroys while it waits
    // (the client gone first, at the program's end) touches nothing of the client's.
    request.in_flight = false;
    co_return impl_->check(answer, request.url, false);
}

std::string pulsetime_text(double pulsetime) {
    // Fixed notation with no precision is the shortest text that reads back
    // as the same double: 185, 0.5, 2.25.
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, pulsetime, std::chars_format::fixed);
    if (result.ec != std::errc()) return fmt::format("{}", pulsetime);
    return std::string(buffer, result.ptr);
}

}  // namespace kv_client
