#include "kv-client/kv_client.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"

namespace kv_client {
namespace {

using plovik::Error;
using plovik::Result;
using plovik::Status;

constexpr long request_time_limit_ms = 120000;
// The two watcher tasks may each have a request in flight.
constexpr std::size_t spare_handles = 2;

spdlog::logger& logger() { return plovik::log::get("kv_client"); }

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::string> read_hostname() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return plovik::fail(Error("Failed to read the host name", Error(plovik::errno_text(errno))));
    return plovik::to_valid_utf8(buffer);  // host names are bytes to the kernel
}

// "http://{host}:{port}" as the URL parser reads it. Text that parses but puts
// part of the host into a path, a query or user info would send every request
// somewhere else, so it is refused as well.
Result<std::string> parse_base_url(const std::string& host, std::uint16_t port) {
    const std::string text = fmt::format("http://{}:{}", host, port);
    auto invalid = [&](std::string reason) {
        return plovik::fail(Error(fmt::format("Invalid server URL {}", text), Error(std::move(reason))));
    };
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return invalid("out of memory");
    if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
        return invalid(curl_url_strerror(rc));
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
        std::string result = value;
        curl_free(value);
        return result;
    };
    if (part(CURLUPART_PORT) != std::to_string(port) || part(CURLUPART_PATH) != "/" || part(CURLUPART_QUERY) ||
        part(CURLUPART_FRAGMENT) || part(CURLUPART_USER) || part(CURLUPART_PASSWORD))
        return invalid("the host is not a host name or an IP address");
    auto whole = part(CURLUPART_URL);
    if (!whole) return invalid("the URL cannot be written back");
    return *whole;
}

// A bucket name is one path segment: everything but the unreserved characters
// is percent-encoded, so that a '/', '?' or '#' in it cannot change the request.
std::string path_segment(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool valid_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

struct Socket {
    explicit Socket(const asio::any_io_executor& executor) : descriptor(executor) {}
    ~Socket() { release(); }
    // curl owns the descriptor: stop watching it without closing it.
    void release() {
        closed = true;
        if (descriptor.is_open()) descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool closed = false;
};

struct Response {
    long status = 0;
    std::string status_text;
};

class Multi;

// One request in flight. Lives in the frame of the coroutine that awaits it,
// so whatever ends that coroutine also takes the easy handle out of the multi
// handle and hands it back for the next request.
struct Transfer {
    Transfer(std::shared_ptr<Multi> owner, const asio::any_io_executor& executor);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);

    std::shared_ptr<Multi> multi;
    CURL* easy = nullptr;
    bool attached = false;
    std::string url;
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    std::string status_text;
    bool head_complete = false;  // a final response head has arrived
    std::optional<CURLcode> code;
    asio::steady_timer done;     // cancelled when the transfer ends
};

// The multi handle and the Asio watches that drive it. Shared by the client and
// every transfer, so that whichever goes last cleans it up.
class Multi : public std::enable_shared_from_this<Multi> {
public:
    Multi(asio::any_io_executor executor, CURLM* handle, curl_slist* headers)
        : executor_(std::move(executor)), handle_(handle), timer_(executor_), headers_(headers) {
        curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
        curl_multi_setopt(handle_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
        curl_multi_setopt(handle_, CURLMOPT_TIMERDATA, this);
    }

    ~Multi() {
        quiet_ = true;
        for (CURL* easy : spare_) curl_easy_cleanup(easy);
        curl_multi_cleanup(handle_);  // closes the kept connections through on_close_socket
        for (auto& [fd, socket] : sockets_) socket->release();
        sockets_.clear();
        curl_slist_free_all(headers_);
    }

    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    asio::awaitable<Result<Response>> post(std::string url, std::string body);

    // Easy handles outlive their transfers: making one and setting its
    // options costs more than the rest of a heartbeat's HTTP work.
    CURL* take_handle() {
        if (spare_.empty()) {
            CURL* easy = curl_easy_init();
            if (easy != nullptr) configure_handle(easy);
            return easy;
        }
        CURL* easy = spare_.back();
        spare_.pop_back();
        return easy;
    }

    void give_back(CURL* easy) {
        // Nothing of the transfer that ended may be reached through it.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
        if (spare_.size() < spare_handles) spare_.push_back(easy);
        else curl_easy_cleanup(easy);
    }

    // Takes a transfer out of the multi handle. quiet: the event loop may be
    // going down, so no new watch or timer is started meanwhile.
    void detach(Transfer& transfer, bool quiet) {
        const bool was_quiet = quiet_;
        quiet_ = was_quiet || quiet;
        curl_multi_remove_handle(handle_, transfer.easy);
        quiet_ = was_quiet;
        transfer.attached = false;
    }

private:
    static int on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
        auto* self = static_cast<Multi*>(self_ptr);
        if (what == CURL_POLL_REMOVE) {
            self->forget(fd);
            return 0;
        }
        auto& socket = self->sockets_[fd];
        if (!socket) {
            socket = std::make_shared<Socket>(self->executor_);
            boost::system::error_code ec;
            socket->descriptor.assign(fd, ec);
            if (ec) {
                logger().warn("Cannot watch socket {}: {}", fd, ec.message());
                self->sockets_.erase(fd);
                return 0;
            }
        }
        socket->wanted = what;
        if (!self->quiet_) self->watch(socket);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* self_ptr) {
        auto* self = static_cast<Multi*>(self_ptr);
        if (self->quiet_) return 0;
        self->timer_.cancel();
        const auto generation = ++self->timer_generation_;
        if (timeout_ms < 0) return 0;
        if (timeout_ms == 0) {
            // Curl asks for "at once" on every request; a posted call costs
            // no system call, where arming the timer costs two. A later
            // timer request supersedes it as it would cancel the timer.
            asio::post(self->executor_, [weak = self->weak_from_this(), generation] {
                auto multi = weak.lock();
                if (multi && multi->timer_generation_ == generation) multi->act(CURL_SOCKET_TIMEOUT, 0);
            });
            return 0;
        }
        self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto multi = weak.lock()) multi->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    static int on_close_socket(void* self_ptr, curl_socket_t fd) {
        static_cast<Multi*>(self_ptr)->forget(fd);
        return ::close(fd);
    }

    void forget(curl_socket_t fd) {
        const auto it = sockets_.find(fd);
        if (it == sockets_.end()) return;
        it->second->release();
        sockets_.erase(it);
    }

    void watch(const std::shared_ptr<Socket>& socket) {
        auto arm = [&](bool& pending, int bit, asio::posix::stream_descriptor::wait_type type, int select) {
            if (!(socket->wanted & bit) || pending) return;
            pending = true;
            socket->descriptor.async_wait(
                type, [weak = weak_from_this(), socket, &pending, bit, select](boost::system::error_code ec) {
                    pending = false;
                    auto multi = weak.lock();
                    if (ec || !multi || socket->closed || !(socket->wanted & bit)) return;
                    multi->act(socket->descriptor.native_handle(), select);
                    if (!socket->closed) multi->watch(socket);
                });
        };
        arm(socket->reading, CURL_POLL_IN, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
        arm(socket->writing, CURL_POLL_OUT, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
    }

    void act(curl_socket_t fd, int select) {
        int running = 0;
        curl_multi_socket_action(handle_, fd, select, &running);
        finish_done();
    }

    // Hands each finished transfer its result and wakes its coroutine.
    void finish_done() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(handle_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;  // message dies with the removal below
            char* data = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
            auto* transfer = reinterpret_cast<Transfer*>(data);
            detach(*transfer, false);
            transfer->code = code;
            transfer->done.cancel();
        }
    }

    void configure(Transfer& transfer) {
        CURL* easy = transfer.easy;
        curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&transfer));
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.data());
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    }

    // The options every request shares.
    void configure_handle(CURL* easy) {
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request_time_limit_ms);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        // The answer's body is never read by the program.
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                         +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close_socket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    }

    asio::any_io_executor executor_;
    CURLM* handle_;
    asio::steady_timer timer_;
    curl_slist* headers_;
    std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
    std::vector<CURL*> spare_;
    std::uint64_t timer_generation_ = 0;  // the newest timer request of curl
    bool quiet_ = false;
};

Transfer::Transfer(std::shared_ptr<Multi> owner, const asio::any_io_executor& executor)
    : multi(std::move(owner)), easy(multi->take_handle()), done(executor, asio::steady_timer::time_point::max()) {}

Transfer::~Transfer() {
    if (attached) multi->detach(*this, true);
    if (easy != nullptr) multi->give_back(easy);
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 500 Internal Server Error": keep "500 Internal Server Error",
        // printable characters only since it ends up in log lines.
        transfer->head_complete = false;
        transfer->status_text.clear();
        const auto space = line.find(' ');
        if (space != std::string_view::npos)
            for (const char c : line.substr(space + 1))
                if (c >= 0x20 && c < 0x7F) transfer->status_text += c;
    } else if (line.empty()) {
        // The blank line ends a head; a 1xx head is followed by the real one.
        transfer->head_complete = !transfer->status_text.starts_with("1");
    }
    return size * count;
}

Error request_error(const std::string& url, Error cause) {
    return Error(fmt::format("error sending request for url ({})", url), std::move(cause));
}

Error transfer_error(const Transfer& transfer) {
    const CURLcode code = *transfer.code;
    const std::string detail = transfer.error[0] != '\0' ? transfer.error : curl_easy_strerror(code);
    long os_errno = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &os_errno);
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            return request_error(transfer.url,
                                 Error("tcp connect error",
                                       Error(os_errno != 0 ? plovik::errno_text(static_cast<int>(os_errno)) : detail)));
        case CURLE_OPERATION_TIMEDOUT: return request_error(transfer.url, Error("operation timed out"));
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return request_error(transfer.url, Error("dns error", Error(detail)));
        default: return request_error(transfer.url, Error(detail));
    }
}

asio::awaitable<Result<Response>> Multi::post(std::string url, std::string body) {
    Transfer transfer(shared_from_this(), executor_);
    transfer.url = std::move(url);
    transfer.body = std::move(body);
    if (transfer.easy == nullptr) co_return plovik::fail(request_error(transfer.url, Error("out of memory")));
    configure(transfer);
    if (const CURLMcode rc = curl_multi_add_handle(handle_, transfer.easy); rc != CURLM_OK)
        co_return plovik::fail(request_error(transfer.url, Error(curl_multi_strerror(rc))));
    transfer.attached = true;

    co_await transfer.done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!transfer.code) {
        // The caller gave up on the request: drop it and its connection now.
        detach(transfer, false);
        co_return plovik::fail(request_error(transfer.url, Error("request cancelled")));
    }
    // Once the head is in, the server has the request; a break in the body
    // that follows does not undo that.
    if (*transfer.code != CURLE_OK && !transfer.head_complete) co_return plovik::fail(transfer_error(transfer));
    Response response;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.status_text = transfer.status_text.empty() ? std::to_string(response.status) : transfer.status_text;
    co_return response;
}

Error status_error(const Response& response, const std::string& url) {
    return Error(fmt::format("server answered {} for url ({})", response.status_text, url));
}

}  // namespace

struct KvClient::Impl {
    std::string base_url;
    std::string name;
    std::string hostname;
    std::shared_ptr<Multi> multi;
    SingleInstance lock;

    asio::awaitable<Status> post(std::string url, std::string body, bool accept_not_modified) {
        const auto response = co_await multi->post(url, std::move(body));
        if (!response) co_return plovik::fail(response.error());
        const bool ok = (response->status >= 200 && response->status <= 299) ||
                        (accept_not_modified && response->status == 304);
        if (!ok) co_return plovik::fail(status_error(*response, url));
        co_return Status{};
    }
};

plovik::Result<std::unique_ptr<KvClient>> KvClient::new_with_api_key(asio::any_io_executor executor,
                                                                     const std::string& host, std::uint16_t port,
                                                                     std::string name,
                                                                     std::optional<std::string> api_key) {
    init_curl_once();
    auto base_url = parse_base_url(host, port);
    if (!base_url) return plovik::fail(base_url.error());
    auto hostname = read_hostname();
    if (!hostname) return plovik::fail(hostname.error());

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    auto add_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return false;
        headers.release();
        headers.reset(grown);
        return true;
    };
    bool built = add_header("content-type: application/json") && add_header("accept: */*") &&
                 // curl would otherwise hold back bodies over 1 KiB for a "100 Continue".
                 add_header("Expect:");
    if (api_key) {
        const std::string value = fmt::format("Bearer {}", *api_key);
        if (!valid_header_value(value))
            return plovik::fail(Error("invalid HTTP header value for authorization",
                                      Error("the API key contains a control character")));
        built = built && add_header("authorization: " + value);
    }
    CURLM* handle = built ? curl_multi_init() : nullptr;
    if (handle == nullptr) return plovik::fail(Error("Failed to build the HTTP client"));
    auto multi = std::make_shared<Multi>(executor, handle, headers.release());

    auto lock = SingleInstance::create(fmt::format("{}-at-{}-on-{}", name, host, port));
    if (!lock) return plovik::fail(lock.error());

    return std::unique_ptr<KvClient>(new KvClient(std::make_unique<Impl>(
        Impl{std::move(*base_url), std::move(name), std::move(*hostname), std::move(multi), std::move(*lock)})));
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
    std::string url = fmt::format("{}api/0/buckets/{}", impl_->base_url, path_segment(bucket_name));
    co_return co_await impl_->post(std::move(url), kv_models::to_text(bucket), true);
}

asio::awaitable<plovik::Status> KvClient::heartbeat(std::string bucket_name, kv_models::Event event,
                                                    double pulsetime) {
    std::string url = fmt::format("{}api/0/buckets/{}/heartbeat?pulsetime={}", impl_->base_url,
                                  path_segment(bucket_name), pulsetime_text(pulsetime));
    co_return co_await impl_->post(std::move(url), kv_models::to_text(event), false);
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
