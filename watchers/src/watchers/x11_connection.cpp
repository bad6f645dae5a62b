#include "watchers/src/watchers/x11_connection.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <xcb/screensaver.h>
#include <xcb/xcbext.h>

#include "common/log.h"
#include "common/utf8.h"

namespace watchers::x11_connection {

namespace asio = boost::asio;

namespace {

spdlog::logger& log() {
    static spdlog::logger& logger = plovik::log::get("watchers::watchers::x11_connection");
    return logger;
}

std::string connection_error_text(int code) {
    switch (code) {
        case XCB_CONN_ERROR: return "X11 connection error: socket, pipe or other stream error";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "X11 connection error: extension not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "X11 connection error: insufficient memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "X11 connection error: request length exceeded";
        case XCB_CONN_CLOSED_PARSE_ERR: return "X11 connection error: cannot parse the display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return "X11 connection error: the server has no such screen";
        case XCB_CONN_CLOSED_FDPASSING_FAILED: return "X11 connection error: passing a file descriptor failed";
        default: return fmt::format("X11 connection error {}", code);
    }
}

plovik::Error connection_error(xcb_connection_t* connection) {
    return plovik::Error(connection_error_text(xcb_connection_has_error(connection)));
}

std::string_view x_error_name(std::uint8_t code) {
    static constexpr std::string_view kNames[] = {
        "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap",   "BadAtom",
        "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess",   "BadAlloc",
        "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength",   "BadImplementation",
    };
    return code < std::size(kNames) && code != 0 ? kNames[code] : "extension error";
}

plovik::Error x_error(const xcb_generic_error_t& error) {
    return plovik::Error(fmt::format("X11 error {} ({}) on request {}.{}, resource 0x{:x}",
                                     x_error_name(error.error_code), error.error_code, error.major_code,
                                     error.minor_code, error.resource_id));
}

// Which byte it was matters little in the log.
constexpr std::string_view kNotUtf8 = "invalid utf-8 sequence";

struct Free {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The error texts of a request named by its kind and what it asks for.
struct Named {
    std::string_view request;
    std::string_view name;
    std::string operator()(bool sent) const {
        return fmt::format("{}{}[{}] failed", request, sent ? "Reply" : "Request", name);
    }
};

// Constants rather than temporaries: a temporary in an awaited call takes
// room in the caller's coroutine frame.
constexpr Named kActiveWindowTexts{"GetProperty", "_NET_ACTIVE_WINDOW"};
constexpr Named kWmCheckTexts{"GetProperty", "_NET_SUPPORTING_WM_CHECK"};
constexpr Named kTitleTexts{"GetProperty", "_NET_WM_NAME"};
constexpr Named kNameTexts{"GetProperty", "WM_NAME"};
constexpr Named kClassTexts{"GetProperty", "WM_CLASS"};

std::string input_focus_texts(bool sent) {
    return std::string(sent ? "Failed to read input focus from reply" : "Failed to get input focus");
}

xcb_intern_atom_cookie_t intern(xcb_connection_t* connection, std::string_view name) {
    return xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
}

xcb_get_property_cookie_t get_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                       xcb_atom_t type, std::uint32_t long_length) {
    return xcb_get_property(connection, 0, window, property, type, 0, long_length);
}

std::string_view property_bytes(const xcb_get_property_reply_t& reply) {
    // xcb's accessors take a non-const reply but only read it.
    auto& mutable_reply = const_cast<xcb_get_property_reply_t&>(reply);
    return {static_cast<const char*>(xcb_get_property_value(&mutable_reply)),
            static_cast<std::size_t>(xcb_get_property_value_length(&mutable_reply))};
}

constexpr std::uint32_t kWholeProperty = 4294967295U;

// Whether request `a` was made after request `b`; sequence numbers wrap.
constexpr bool made_after(unsigned int a, unsigned int b) { return static_cast<int>(a - b) > 0; }

// A failure that keeps its own text.
struct OwnText {};

}  // namespace

// A request on its way. Its reply is taken once; if the reading stops before
// that (an error, or cut off by its time limit), the reply is discarded when
// it comes, so that nothing piles up in the connection.
template <class Cookie>
class X11Client::Pending {
public:
    Pending(X11Client& client, Cookie cookie)
        : client_(client),
          cookie_(cookie),
          sent_(cookie.sequence != 0 || xcb_connection_has_error(client.connection_.get()) == 0),
          waiting_(sent_) {
        if (sent_) client_.made_through_ = cookie_.sequence;
    }
    ~Pending() {
        if (waiting_) xcb_discard_reply(client_.connection_.get(), cookie_.sequence);
    }
    // A request written at an earlier iteration.
    struct Written {};
    Pending(X11Client& client, Cookie cookie, Written) : client_(client), cookie_(cookie), sent_(true), waiting_(true) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // The reply, with the error texts of its step round a failure: texts(false)
    // names a request that could not be sent, texts(true) a reply that was an
    // error. They are built only on failure. Everything made so far is written
    // before the first reply is awaited. One coroutine frame per reply: the
    // socket's waits are awaited in place.
    template <class Reply, class Texts = OwnText>
    asio::awaitable<plovik::Result<Owned<Reply>>> take(const Texts& texts = {}) {
        xcb_connection_t* connection = client_.connection_.get();
        auto failed = [&](plovik::Error error) {
            if constexpr (std::is_same_v<Texts, OwnText>) return plovik::fail(std::move(error));
            else return plovik::fail(std::move(error).context(texts(sent_)));
        };
        if (!sent_) co_return failed(connection_error(connection));
        if (made_after(cookie_.sequence, client_.written_through_)) {
            // One wait is enough: it ends when there is room or when the
            // socket broke, and then xcb's write fails at once instead of
            // blocking the thread.
            if (!client_.socket_.writable_now()) {
                auto [room] = co_await client_.socket_.async_wait(asio::posix::descriptor_base::wait_write);
                if (room) co_return failed(plovik::Error(room.message()));
            }
            if (xcb_flush(connection) <= 0) co_return failed(connection_error(connection));
            client_.written_through_ = client_.made_through_;
        }
        // xcb reads whatever has come into a buffer of its own, so the socket
        // may be quiet while the reply waits there: ask xcb first, every
        // time, and wait for the socket only when it has nothing.
        void* raw_reply = nullptr;
        xcb_generic_error_t* raw_error = nullptr;
        while (xcb_poll_for_reply(connection, cookie_.sequence, &raw_reply, &raw_error) == 0) {
            auto [ready] = co_await client_.socket_.async_wait(asio::posix::descriptor_base::wait_read);
            if (ready) co_return failed(plovik::Error(ready.message()));
        }
        waiting_ = false;
        Owned<Reply> reply(static_cast<Reply*>(raw_reply));
        Owned<xcb_generic_error_t> error(raw_error);
        if (reply) co_return reply;
        if (error) error_code_ = error->error_code;
        co_return failed(error ? x_error(*error) : connection_error(connection));
    }

    // The X error that the reply was, 0 for none.
    std::uint8_t error_code() const { return error_code_; }

private:
    X11Client& client_;
    Cookie cookie_;
    bool sent_;
    bool waiting_;
    std::uint8_t error_code_ = 0;
};

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        // Latin-1 is all that is decoded here: two bytes are enough.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string latin1_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char b : bytes) append_code_point(out, static_cast<unsigned char>(b));
    return out;
}

std::string utf8_text(std::string_view bytes) { return plovik::to_valid_utf8(bytes); }

std::string compound_text(std::string_view bytes) {
    // ISO 2022 as X uses it: ASCII in the left half and the right half of
    // Latin-1 in the right half at the start, until an escape sequence
    // designates another character set to either half.
    bool left_ascii = true;
    bool right_latin1 = true;
    bool other_coding = false;  // between ESC % G (or the like) and ESC % @
    bool replacing = false;     // the last thing written was a replacement
    std::string out;
    out.reserve(bytes.size());
    auto put = [&](char32_t c) {
        append_code_point(out, c);
        replacing = false;
    };
    auto cannot_decode = [&] {
        if (!replacing) out += kReplacement;
        replacing = true;
    };
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char b = byte(i);
        if (b == 0x1B) {
            // ESC, intermediate bytes 20..2F, a final byte 30..7E.
            std::size_t end = i + 1;
            while (end < bytes.size() && byte(end) >= 0x20 && byte(end) <= 0x2F) ++end;
            if (end >= bytes.size() || byte(end) < 0x30 || byte(end) > 0x7E) {
                cannot_decode();
                i = end;
                continue;
            }
            const std::string_view intermediates = bytes.substr(i + 1, end - i - 1);
            const char final_byte = bytes[end];
            i = end + 1;
            if (intermediates == "%/") {
                // An extended segment: two length bytes, then that many bytes
                // in an encoding named inside it.
                if (i + 2 > bytes.size() || byte(i) < 0x80 || byte(i + 1) < 0x80) {
                    cannot_decode();
                    i = bytes.size();
                    continue;
                }
                const std::size_t length = (byte(i) - 0x80) * 128 + (byte(i + 1) - 0x80);
                i = std::min(bytes.size(), i + 2 + length);
                cannot_decode();
            } else if (intermediates == "%") {
                other_coding = final_byte != '@';
            } else if (intermediates == "(" || intermediates == "$(" || intermediates == "$") {
                left_ascii = intermediates == "(" && final_byte == 'B';
            } else if (intermediates == ")" || intermediates == "-" || intermediates == "$)" ||
                       intermediates == "$-") {
                right_latin1 = intermediates == "-" && final_byte == 'A';
            } else {
                cannot_decode();
            }
            continue;
        }
        if (b == 0x9B) {
            // CSI: a change of writing direction, which text in a title does
            // without. Parameters 30..3F, intermediates 20..2F, final 40..7E.
            std::size_t end = i + 1;
            while (end < bytes.size() && byte(end) >= 0x20 && byte(end) <= 0x3F) ++end;
            if (end >= bytes.size() || byte(end) < 0x40 || byte(end) > 0x7E) cannot_decode();
            i = end + 1;
            continue;
        }
        ++i;
        if (other_coding) {
            cannot_decode();
        } else if (b == '\t' || b == '\n' || b == ' ') {
            put(b);
        } else if (b >= 0x21 && b <= 0x7E) {
            if (left_ascii) put(b);
            else cannot_decode();
        } else if (b >= 0xA0) {
            if (right_latin1) put(b);
            else cannot_decode();
        } else {
            cannot_decode();  // other controls and DEL
        }
    }
    return out;
}

plovik::Result<WmClass> split_wm_class(std::uint8_t format, std::string_view data) {
    if (format != 8) return plovik::fail("Malformed property: wrong format");
    const auto zero = data.find('\0');
    if (zero == std::string_view::npos) return plovik::fail("Missing null byte");
    const std::string_view instance = data.substr(0, zero);
    std::string_view class_name = data.substr(zero + 1);
    if (class_name.ends_with('\0')) class_name.remove_suffix(1);
    if (!plovik::is_valid_utf8(instance) || !plovik::is_valid_utf8(class_name)) {
        return plovik::fail(std::string(kNotUtf8));
    }
    return WmClass{std::string(instance), std::string(class_name)};
}

asio::awaitable<plovik::Result<X11Client>> X11Client::create() {
    // Without DISPLAY there is no display of this session to watch; guessing
    // ":0" would record whoever owns that one.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') co_return plovik::fail("DISPLAY is not set");
    if (!plovik::is_valid_utf8(display)) co_return plovik::fail("DISPLAY is not valid UTF-8");
    auto client = open(co_await asio::this_coro::executor);
    if (!client) {
        co_return plovik::fail(client.error().context(fmt::format("Cannot open the X display \"{}\"", display)));
    }
    co_return client;
}

plovik::Result<X11Client> X11Client::open(asio::any_io_executor executor) {
    int screen_number = 0;
    Connection connection(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(connection.get()) != 0) return plovik::fail(connection_error(connection.get()));
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem <= 0) return plovik::fail(connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));
    auto socket = loop_descriptor::LoopDescriptor::watch(executor, xcb_get_file_descriptor(connection.get()));
    if (!socket) return plovik::fail(std::move(socket.error()));
    display_link::Link link(display_link::x_server());
    link.up();
    return X11Client(std::move(connection), screens.data->root, std::move(*socket), std::move(executor),
                     std::move(link));
}

void X11Client::reconnect() {
    auto fresh = open(executor_);
    if (!fresh) {
        log().error("Failed to reconnect to X11: {}", fresh.error().full_text());
        if (!connected()) link_.down();
        return;
    }
    const bool following = following_;
    *this = std::move(*fresh);
    // The fresh connection follows nothing yet: the root again, and the
    // active window once a reading names it.
    if (following) follow_active_window();
    // At the level of the failures it ends, when there were any.
    plovik::log::cleared(log(), {"Failed to reconnect to X11"}, "Reconnected to X11", spdlog::level::info);
}

asio::awaitable<plovik::Status> X11Client::intern_atoms() {
    xcb_connection_t* c = connection_.get();
    constexpr std::string_view kNames[] = {"_NET_ACTIVE_WINDOW", "_NET_SUPPORTING_WM_CHECK", "_NET_WM_NAME",
                                           "UTF8_STRING", "COMPOUND_TEXT"};
    std::vector<std::unique_ptr<Pending<xcb_intern_atom_cookie_t>>> requests;
    for (const std::string_view name : kNames) {
        requests.push_back(std::make_unique<Pending<xcb_intern_atom_cookie_t>>(*this, intern(c, name)));
    }
    xcb_atom_t values[std::size(kNames)];
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        auto reply = co_await requests[i]->take<xcb_intern_atom_reply_t>(Named{"InternAtom", kNames[i]});
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        values[i] = (*reply)->atom;
    }
    atoms_ = Atoms{values[0], values[1], values[2], values[3], values[4]};
    co_return plovik::Status{};
}

namespace {

// The window that a WINDOW property of the root names into `window`;
// nothing when it is absent, of another type or size, or None. False when
// the reply holds less than the window it claims.
bool named_window(const xcb_get_property_reply_t& reply, std::optional<xcb_window_t>& window) {
    window.reset();
    if (reply.length != 1 || reply.format != 32) return true;
    const std::string_view data = property_bytes(reply);
    if (data.size() < sizeof(xcb_window_t)) return false;
    xcb_window_t id;
    std::memcpy(&id, data.data(), sizeof id);  // the server writes in our byte order
    if (id != XCB_NONE) window = id;
    return true;
}

// The title that WM_NAME gives, by its type; another type gives none.
std::string wm_name_text(const xcb_get_property_reply_t& reply, xcb_atom_t utf8_string, xcb_atom_t compound) {
    if (reply.format != 8) return {};
    const std::string_view bytes = property_bytes(reply);
    if (reply.type == XCB_ATOM_STRING) return latin1_text(bytes);
    if (reply.type == utf8_string) return utf8_text(bytes);
    if (reply.type == compound) return compound_text(bytes);
    return {};
}

// The reading that a window's properties give. Not in the coroutine that
// reads them, where every local takes room in its frame.
plovik::Result<std::optional<WindowData>> window_data(const xcb_get_property_reply_t& title_reply,
                                                      const xcb_get_property_reply_t& name_reply,
                                                      const xcb_get_property_reply_t& class_reply,
                                                      xcb_atom_t utf8_string, xcb_atom_t compound) {
    std::string title;
    if (title_reply.type == utf8_string) {
        // Bad bytes become U+FFFD as with the other title sources: a window
        // must not be able to keep itself out of the record.
        title = utf8_text(property_bytes(title_reply));
    } else {
        title = wm_name_text(name_reply, utf8_string, compound);
    }
    auto wm_class = split_wm_class(class_reply.format, property_bytes(class_reply));
    if (!wm_class) return std::unexpected(std::move(wm_class.error()));
    return WindowData{std::move(title), std::move(wm_class->class_name), std::move(wm_class->instance)};
}

}  // namespace

asio::awaitable<plovik::Result<std::optional<xcb_window_t>>> X11Client::focused_window(const Atoms& atoms) {
    xcb_connection_t* c = connection_.get();
    Pending focus_request(*this, xcb_get_input_focus(c));
    Pending check_request(*this, get_property(c, screen_root_, atoms.supporting_wm_check, XCB_ATOM_WINDOW, 1));
    auto focus = co_await focus_request.take<xcb_get_input_focus_reply_t>(input_focus_texts);
    if (!focus) co_return std::unexpected(std::move(focus.error()));
    auto check = co_await check_request.take<xcb_get_property_reply_t>(kWmCheckTexts);
    if (!check) co_return std::unexpected(std::move(check.error()));
    const xcb_window_t window = (*focus)->focus;
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == screen_root_) co_return std::nullopt;
    // A window manager that has nothing to focus parks the focus on its own
    // window, the one it names in _NET_SUPPORTING_WM_CHECK.
    std::optional<xcb_window_t> wm_window;
    if (named_window(**check, wm_window) && wm_window == window) co_return std::nullopt;
    co_return window;
}

asio::awaitable<plovik::Result<std::optional<WindowData>>> X11Client::active_window_data() {
    if (!atoms_) {
        if (auto interned = co_await intern_atoms(); !interned) co_return std::unexpected(std::move(interned.error()));
    }
    const Atoms& atoms = *atoms_;
    xcb_connection_t* c = connection_.get();

    // Every request whose arguments are known goes out before any reply is
    // awaited; replies are read in the order the steps check them, so the
    // first failing step is the one that names the error.
    std::optional<xcb_window_t> active_id;
    if (active_holds_ && followed_ != XCB_NONE) {
        // No event said otherwise: _NET_ACTIVE_WINDOW names the followed window still.
        active_id = followed_;
    } else {
        Pending active_request(*this, get_property(c, screen_root_, atoms.active_window, XCB_ATOM_WINDOW, 1));
        auto active = co_await active_request.take<xcb_get_property_reply_t>(kActiveWindowTexts);
        if (!active) co_return std::unexpected(std::move(active.error()));
        if (!named_window(**active, active_id)) co_return plovik::fail("Active window is not found");
    }

    reading_holds_ = active_holds_ = false;
    xcb_window_t window;
    if (active_id) {
        window = *active_id;
        // Selected before its properties are read, so that no change after
        // the reading goes unseen.
        if (following_ && window != followed_) follow(window);
    } else {
        // The window manager keeps no _NET_ACTIVE_WINDOW, none yet, or names
        // no window now: the input focus tells.
        auto focus = co_await focused_window(atoms);
        if (!focus) co_return std::unexpected(std::move(focus.error()));
        if (!*focus) co_return std::nullopt;
        window = **focus;
    }

    // WM_NAME goes out with the others whether or not it is needed: a window
    // with _NET_WM_NAME costs no round trip more. One awaited call takes
    // the three replies: each call site takes room in the frame, which must
    // stay small enough for the loop's allocator to recycle it.
    enum { kTitle, kName, kClass };
    Pending<xcb_get_property_cookie_t> requests[] = {
        {*this, get_property(c, window, atoms.net_wm_name, atoms.utf8_string, kWholeProperty)},
        {*this, get_property(c, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kWholeProperty)},
        {*this, get_property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kWholeProperty)},
    };
    static constexpr const Named* kTexts[] = {&kTitleTexts, &kNameTexts, &kClassTexts};
    Owned<xcb_get_property_reply_t> replies[std::size(requests)];
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        auto reply = co_await requests[i].take<xcb_get_property_reply_t>(*kTexts[i]);
        if (!reply) {
            // A window manager may leave _NET_ACTIVE_WINDOW naming the last
            // window after it closed. Whether nothing has the focus now
            // decides between that and a window that vanished under the reading.
            if (i == kTitle && active_id && requests[i].error_code() == XCB_WINDOW) {
                auto focus = co_await focused_window(atoms);
                if (focus && !*focus) co_return std::nullopt;
            }
            co_return std::unexpected(std::move(reply.error()));
        }
        replies[i] = std::move(*reply);
    }
    auto data = window_data(*replies[kTitle], *replies[kName], *replies[kClass], atoms.utf8_string, atoms.compound_text);
    // Only a window named by _NET_ACTIVE_WINDOW is followed: the input
    // focus moves without telling the root.
    reading_holds_ = active_holds_ = following_ && active_id.has_value() && data.has_value();
    co_return data;
}

void X11Client::follow_active_window() {
    following_ = true;
    start_following();
}

void X11Client::start_following() {
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Written with the next reading's requests.
    made_through_ = xcb_change_window_attributes(connection_.get(), screen_root_, XCB_CW_EVENT_MASK, &mask).sequence;
}

void X11Client::follow(xcb_window_t window) {
    xcb_connection_t* c = connection_.get();
    // The last one may be gone: its error comes as an event, and is dropped.
    const std::uint32_t none = 0;
    if (followed_ != XCB_NONE) xcb_change_window_attributes(c, followed_, XCB_CW_EVENT_MASK, &none);
    // Its destruction too: a window manager may go on naming a closed window.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
    followed_ = window;
}

void X11Client::note(const xcb_generic_event_t& event) {
    if (!active_holds_ || !atoms_) return;
    switch (event.response_type & 0x7F) {
        case XCB_PROPERTY_NOTIFY: {
            const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            if (change.window == screen_root_) {
                if (change.atom == atoms_->active_window) reading_holds_ = active_holds_ = false;
            } else if (change.window == followed_) {
                if (change.atom == atoms_->net_wm_name || change.atom == XCB_ATOM_WM_NAME ||
                    change.atom == XCB_ATOM_WM_CLASS) {
                    reading_holds_ = false;
                }
            }
            break;
        }
        case XCB_DESTROY_NOTIFY:
            if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window == followed_) {
                followed_ = XCB_NONE;
                reading_holds_ = active_holds_ = false;
            }
            break;
        default: break;  // moves, maps, and the errors of deselecting a window that is gone
    }
}

asio::awaitable<plovik::Result<bool>> X11Client::window_changed() {
    xcb_connection_t* c = connection_.get();
    if (probe_) {
        Pending probe(*this, *std::exchange(probe_, std::nullopt), Pending<xcb_get_input_focus_cookie_t>::Written{});
        auto answer = co_await probe.take<xcb_get_input_focus_reply_t>(input_focus_texts);
        if (!answer) {
            reading_holds_ = active_holds_ = false;
            co_return std::unexpected(std::move(answer.error()));
        }
    }
    // Each call reads the socket once its queue is empty: the events of
    // every change made before now are taken.
    while (Owned<xcb_generic_event_t> event{xcb_poll_for_event(c)}) note(*event);
    if (!connected()) co_return plovik::fail(connection_error(c));
    if (!reading_holds_) co_return true;
    // The next iteration's proof; a socket that takes nothing now makes
    // that one read again instead.
    if (!socket_.writable_now()) {
        reading_holds_ = active_holds_ = false;
        co_return false;
    }
    const auto cookie = xcb_get_input_focus(c);
    if (xcb_flush(c) <= 0) co_return plovik::fail(connection_error(c));
    made_through_ = written_through_ = cookie.sequence;
    probe_ = cookie;
    co_return false;
}

asio::awaitable<plovik::Result<std::uint32_t>> X11Client::seconds_since_last_input() {
    xcb_connection_t* c = connection_.get();
    if (!screensaver_) {
        // xcb looks the extension's opcode up itself, and would wait for the
        // answer where it needs it: so it asks now, and a query of our own
        // right behind it says when that answer is in xcb's hands too.
        xcb_prefetch_extension_data(c, &xcb_screensaver_id);
        constexpr std::string_view kName = "MIT-SCREEN-SAVER";
        Pending probe(*this, xcb_query_extension(c, static_cast<std::uint16_t>(kName.size()), kName.data()));
        auto answer = co_await probe.take<xcb_query_extension_reply_t>();
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_screensaver_id);
        if (extension == nullptr) co_return plovik::fail(connection_error(c));
        screensaver_ = extension->present != 0;
    }
    if (!*screensaver_) {
        co_return plovik::fail(connection_error_text(XCB_CONN_CLOSED_EXT_NOTSUPPORTED) + ": MIT-SCREEN-SAVER");
    }
    Pending info_request(*this, xcb_screensaver_query_info(c, screen_root_));
    // Its answer can only come once the request is out: written here and the
    // socket awaited first, so that xcb is asked for it when it can be there
    // rather than once before. What cannot be written now is left to take.
    if (socket_.writable_now() && xcb_flush(c) > 0) {
        written_through_ = made_through_;
        auto [ready] = co_await socket_.async_wait(asio::posix::descriptor_base::wait_read);
        if (ready) co_return plovik::fail(plovik::Error(ready.message()));
    }
    auto info = co_await info_request.take<xcb_screensaver_query_info_reply_t>();
    if (!info) co_return std::unexpected(std::move(info.error()));
    co_return whole_seconds((*info)->ms_since_user_input);
}

}  // namespace watchers::x11_connection
