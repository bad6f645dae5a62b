// The least a window or idle observation can cost: the X requests the
// watchers make (pipelined: every request whose arguments are known goes out
// before any reply is read) and one HTTP POST with the heartbeat's JSON on a
// kept-alive socket, written and read with plain system calls. Nothing else:
// no event loop, no HTTP library, no retries, no filters, no logging.
//
// Workloads: window, window-changing (the same after a new title each time,
// see retitle.h), idle, post and post-rewritten (the heartbeat alone, with
// the very body the report client sends in the report workloads: the window
// as it is, or with the title the last rule rewrote), and periodic (window and
// idle observations on the agent's own schedule, for --seconds).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include "bench/measure.h"
#include "bench/retitle.h"

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "floor: %s\n", what);
    std::exit(1);
}

// One kept-alive connection to the sink; buffers are reused across requests.
class Http {
public:
    explicit Http(int port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        request_.reserve(4096);
    }
    ~Http() { ::close(fd_); }
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // Sends one POST and reads its whole answer; false on any failure.
    bool post(std::string_view target, std::string_view body) {
        request_.clear();
        request_ += "POST ";
        request_ += target;
        char head[160];
        const int n = std::snprintf(head, sizeof head,
                                    " HTTP/1.1\r\nHost: 127.0.0.1:%d\r\naccept: */*\r\n"
                                    "content-type: application/json\r\ncontent-length: %zu\r\n\r\n",
                                    port_, body.size());
        request_.append(head, static_cast<std::size_t>(n));
        request_ += body;
        for (std::size_t sent = 0; sent < request_.size();) {
            const ssize_t w = ::send(fd_, request_.data() + sent, request_.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) return false;
            sent += static_cast<std::size_t>(w);
        }
        return read_answer();
    }

private:
    bool read_answer() {
        std::size_t have = 0;
        while (true) {
            const ssize_t r = ::recv(fd_, answer_ + have, sizeof answer_ - have, 0);
            if (r <= 0) return false;
            have += static_cast<std::size_t>(r);
            const std::string_view text(answer_, have);
            const auto end = text.find("\r\n\r\n");
            if (end == std::string_view::npos) continue;
            const auto at = text.find("Content-Length: ");
            const std::size_t body = at < end ? std::strtoul(answer_ + at + 16, nullptr, 10) : 0;
            if (have >= end + 4 + body) return text.starts_with("HTTP/1.1 2");
        }
    }

    int port_;
    int fd_ = -1;
    std::string request_;
    char answer_[1024];
};

// The JSON string escapes: quotation mark, backslash and control characters.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    out += '"';
}

// The time as the agent writes it: the shortest exact fraction of 0, 3, 6 or
// 9 digits, so that both bodies have one length.
void append_now(std::string& out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[48];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    long fraction = now.tv_nsec;
    int digits = 9;
    while (digits > 0 && fraction % 1000 == 0) {
        fraction /= 1000;
        digits -= 3;
    }
    if (digits > 0) n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, ".%0*ld", digits, fraction));
    std::snprintf(text + n, sizeof text - n, "Z");
    out += text;
}

class Floor {
public:
    explicit Floor(int port) : http_(port) {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_) != 0) die("cannot connect to the X server");
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        char host[HOST_NAME_MAX + 1] = {};
        ::gethostname(host, sizeof host - 1);
        window_target_ = std::string("/api/0/buckets/kv-watcher-window_") + host + "/heartbeat?pulsetime=2";
        idle_target_ = std::string("/api/0/buckets/kv-watcher-afk_") + host + "/heartbeat?pulsetime=185";
        body_.reserve(4096);
    }
    ~Floor() { xcb_disconnect(connection_); }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    bool window() {
        xcb_connection_t* c = connection_;
        const auto active_cookie = intern("_NET_ACTIVE_WINDOW");
        const auto name_cookie = intern("_NET_WM_NAME");
        const auto utf8_cookie = intern("UTF8_STRING");

        auto* active_atom = xcb_intern_atom_reply(c, active_cookie, nullptr);
        if (active_atom == nullptr) return discard(name_cookie, utf8_cookie);
        auto* active = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root_, active_atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        std::free(active_atom);
        xcb_window_t window = 0;
        if (active != nullptr && active->format == 32 && active->length == 1) {
            std::memcpy(&window, xcb_get_property_value(active), sizeof window);
        } else {
            auto* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
            if (focus != nullptr) window = focus->focus;
            std::free(focus);
        }
        std::free(active);

        auto* name_atom = xcb_intern_atom_reply(c, name_cookie, nullptr);
        auto* utf8_atom = xcb_intern_atom_reply(c, utf8_cookie, nullptr);
        if (name_atom == nullptr || utf8_atom == nullptr) {
            std::free(name_atom);
            std::free(utf8_atom);
            return false;
        }
        const auto title_cookie = xcb_get_property(c, 0, window, name_atom->atom, utf8_atom->atom, 0, UINT32_MAX);
        const auto class_cookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, UINT32_MAX);
        std::free(name_atom);
        std::free(utf8_atom);
        auto* title = xcb_get_property_reply(c, title_cookie, nullptr);
        auto* wm_class = xcb_get_property_reply(c, class_cookie, nullptr);
        bool ok = title != nullptr && wm_class != nullptr && wm_class->format == 8;
        if (ok) {
            const std::string_view title_text(static_cast<const char*>(xcb_get_property_value(title)),
                                              static_cast<std::size_t>(xcb_get_property_value_length(title)));
            std::string_view class_text(static_cast<const char*>(xcb_get_property_value(wm_class)),
                                        static_cast<std::size_t>(xcb_get_property_value_length(wm_class)));
            const auto zero = class_text.find('\0');
            ok = zero != std::string_view::npos;
            if (ok) {
                const std::string_view instance = class_text.substr(0, zero);
                std::string_view class_name = class_text.substr(zero + 1);
                if (class_name.ends_with('\0')) class_name.remove_suffix(1);
                ok = post_window(class_name, title_text, instance);
            }
        }
        std::free(title);
        std::free(wm_class);
        return ok;
    }

    bool idle() {
        xcb_connection_t* c = connection_;
        const auto* extension = xcb_get_extension_data(c, &xcb_screensaver_id);
        if (extension == nullptr || extension->present == 0) return false;
        auto* info = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root_), nullptr);
        if (info == nullptr) return false;
        const bool idle = info->ms_since_user_input / 1000 >= 180;
        std::free(info);
        body_.clear();
        body_ += "{\"id\":null,\"timestamp\":\"";
        append_now(body_);
        body_ += idle ? "\",\"duration\":0.0,\"data\":{\"status\":\"afk\"}}"
                      : "\",\"duration\":0.0,\"data\":{\"status\":\"not-afk\"}}";
        return http_.post(idle_target_, body_);
    }

    bool post() { return post_window(bench::kReportApp, bench::kReportTitle, bench::kReportInstance); }
    bool post_rewritten() { return post_window(bench::kReportApp, bench::kRewrittenTitle, bench::kReportInstance); }

private:
    xcb_intern_atom_cookie_t intern(std::string_view name) {
        return xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data());
    }

    bool discard(xcb_intern_atom_cookie_t a, xcb_intern_atom_cookie_t b) {
        xcb_discard_reply(connection_, a.sequence);
        xcb_discard_reply(connection_, b.sequence);
        return false;
    }

    bool post_window(std::string_view app, std::string_view title, std::string_view instance) {
        body_.clear();
        body_ += "{\"id\":null,\"timestamp\":\"";
        append_now(body_);
        body_ += "\",\"duration\":0.0,\"data\":{\"app\":";
        append_json_string(body_, app);
        body_ += ",\"title\":";
        append_json_string(body_, title);
        body_ += ",\"wm_instance\":";
        append_json_string(body_, instance);
        body_ += "}}";
        return http_.post(window_target_, body_);
    }

    Http http_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    std::string window_target_;
    std::string idle_target_;
    std::string body_;
};

timespec monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec later(timespec t, long seconds) {
    t.tv_sec += seconds;
    return t;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The agent's schedule: each kind makes one observation, then waits one
// whole period from its end (1 s for the window, 5 s for idleness), on a
// timeline of its own. So both send as many heartbeats in a given time, and
// the process wakes only when one is due.
void periodic(Floor& floor, double seconds) {
    const timespec end = later(monotonic_now(), static_cast<long>(seconds));
    timespec next_idle = monotonic_now();
    timespec next_window = next_idle;
    while (true) {
        if (!before(monotonic_now(), next_idle)) {
            floor.idle();
            next_idle = later(monotonic_now(), 5);
        }
        if (!before(monotonic_now(), next_window)) {
            floor.window();
            next_window = later(monotonic_now(), 1);
        }
        timespec next = before(next_window, next_idle) ? next_window : next_idle;
        if (!before(next, end)) next = end;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        if (!before(monotonic_now(), end)) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options =
        bench::parse_options(argc, argv, "window|window-changing|idle|post|post-rewritten|periodic");
    Floor floor(options.port);
    if (options.workload == "periodic") {
        periodic(floor, options.seconds);
        return 0;
    }
    if (options.workload == "window-changing") {
        bench::Retitler retitler;
        bench::run_batches(options, [&] { return retitler.next() && floor.window(); });
        return 0;
    }
    bool (Floor::*observe)() = options.workload == "window"           ? &Floor::window
                               : options.workload == "idle"           ? &Floor::idle
                               : options.workload == "post-rewritten" ? &Floor::post_rewritten
                                                                      : &Floor::post;
    bench::run_batches(options, [&] { return (floor.*observe)(); });
    return 0;
}
