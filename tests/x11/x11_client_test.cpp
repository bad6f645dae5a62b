#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "tests/support/support.h"
#include "tests/support/log_capture.h"
#include "tests/x11/xvfb.h"
#include "watchers/src/watchers/x11_connection.h"

namespace {

using namespace std::string_literals;
using watchers::x11_connection::retry_after_reconnect;
using watchers::x11_connection::WindowData;
using watchers::x11_connection::X11Client;
using x11_test::DisplayClient;
using test_support::LogCapture;
using x11_test::Xvfb;

constexpr std::string_view kConnectionTarget = "watchers::watchers::x11_connection";

// What a reading gave: the data, or the error written in full, or
// kNothingFocused.
struct Outcome {
    std::optional<WindowData> data;
    std::string error;
};
constexpr std::string_view kNothingFocused = "(no window has the focus)";

// A client opened on the loop; held by pointer since a task's result must be
// default-constructible.
boost::asio::awaitable<plovik::Result<std::unique_ptr<X11Client>>> open_client() {
    auto client = co_await X11Client::create();
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return std::make_unique<X11Client>(std::move(*client));
}

// The client's replies are awaited on the loop that the test drives.
class X11ClientTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("DISPLAY", xvfb.display().c_str(), 1); }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return test_support::run_on(io, std::move(task));
    }

    X11Client connect() {
        auto client = run(open_client());
        if (!client) throw std::runtime_error(client.error().full_text());
        return std::move(**client);
    }

    Outcome read_window(X11Client& client) {
        auto result = run(client.active_window_data());
        if (!result) return {std::nullopt, result.error().full_text()};
        if (!*result) return {std::nullopt, std::string(kNothingFocused)};
        return {std::move(**result), {}};
    }

    boost::asio::io_context io;
    Xvfb xvfb;
    DisplayClient peer{xvfb.display()};
};

TEST_F(X11ClientTest, SplitsWmClassOfTheActiveWindow) {
    struct Case {
        std::string name;
        std::optional<std::string> wm_class;
        std::uint8_t format;
        std::string instance;
        std::string class_name;
        std::string error;
    };
    const Case cases[] = {
        {"both with trailing zero", "xterm\0XTerm\0"s, 8, "xterm", "XTerm", ""},
        {"no trailing zero", "xterm\0XTerm"s, 8, "xterm", "XTerm", ""},
        {"empty class", "solo\0"s, 8, "solo", "", ""},
        {"later zeros stay in the class", "a\0b\0c\0"s, 8, "a", "b\0c"s, ""},
        {"non-ASCII", "f\xc3\xa9nix\0F\xc3\xa9nix\0"s, 8, "f\xc3\xa9nix", "F\xc3\xa9nix", ""},
        {"no zero byte", "noclass"s, 8, "", "", "Missing null byte"},
        {"empty", ""s, 8, "", "", "Missing null byte"},
        {"absent", std::nullopt, 8, "", "", "Malformed property: wrong format"},
        {"16-bit items", "ab\0\0cd\0\0"s, 16, "", "", "Malformed property: wrong format"},
        {"instance not UTF-8", "\xff\0Cls\0"s, 8, "", "", "invalid utf-8 sequence"},
        {"class cut short", "inst\0C\xc3\0"s, 8, "", "", "invalid utf-8 sequence"},
    };
    X11Client client = connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const xcb_window_t window = peer.create_window({.title = "t"});
        if (c.wm_class) peer.set_property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, c.format, *c.wm_class);
        peer.set_active_window(window);

        const Outcome got = read_window(client);
        EXPECT_EQ(got.error, c.error);
        if (c.error.empty() && got.data) {
            EXPECT_EQ(got.data->wm_instance, c.instance);
            EXPECT_EQ(got.data->app_id, c.class_name);
            EXPECT_EQ(got.data->title, "t");
        }
        peer.destroy_window(window);
    }
}

TEST_F(X11ClientTest, ReportsTitlesWholeAndMendsInvalidUtf8) {
    struct Case {
        std::string name;
        std::optional<std::string> title;  // absent: no _NET_WM_NAME at all
        std::optional<std::string> reported = std::nullopt;  // absent: as it was set
    };
    std::string megabyte(1 << 20, 'x');
    for (std::size_t i = 0; i < megabyte.size(); i += 997) megabyte[i] = "\"\\\n\t\x01\x7f"[i % 6];
    const Case cases[] = {
        {"absent", std::nullopt},
        {"quotes, controls and letters", "\"quoted\" \\ \n\t\x01 \xc5\xbe\xc3\xa1\xc4\x8f \xf0\x9f\x98\x80"},
        {"a megabyte", megabyte},
        // One U+FFFD for each bad sequence: the window is still reported.
        {"stray byte", "ab\x80"s, "ab\xef\xbf\xbd"s},
        {"cut short", "abcdefgh\xe2\x82"s, "abcdefgh\xef\xbf\xbd"s},
        {"two bad sequences", "\xc0\xafx\xff"s, "\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd"s},
    };
    X11Client client = connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const xcb_window_t window = peer.create_window({.wm_class = "app\0App\0"s, .title = c.title});
        peer.set_active_window(window);

        const Outcome got = read_window(client);
        EXPECT_EQ(got.error, "");
        ASSERT_TRUE(got.data.has_value());
        const std::string expected = c.reported.value_or(c.title.value_or(""));
        EXPECT_TRUE(got.data->title == expected) << "title of " << got.data->title.size() << " bytes";
        EXPECT_EQ(got.data->app_id, "App");
        peer.destroy_window(window);
    }
}

TEST_F(X11ClientTest, TitleOfTypeStringIsNotRead) {
    // Tools that write _NET_WM_NAME as STRING are not answered by a request for UTF8_STRING.
    const xcb_window_t window = peer.create_window({.wm_class = "app\0App\0"s});
    peer.set_property(window, peer.atom("_NET_WM_NAME"), XCB_ATOM_STRING, 8, "latin title");
    peer.set_active_window(window);
    X11Client client = connect();
    const Outcome got = read_window(client);
    ASSERT_TRUE(got.data) << got.error;
    EXPECT_EQ(got.data->title, "");
}

// Without _NET_WM_NAME the title is WM_NAME, in the encoding its type names.
TEST_F(X11ClientTest, TitleFallsBackToWmNameByItsType) {
    struct Case {
        std::string name;
        std::optional<std::string> net_wm_name;
        std::string wm_name_type;  // empty: no WM_NAME
        std::string wm_name;
        std::string title;
    };
    const Case cases[] = {
        {"Latin-1", std::nullopt, "STRING", "Caf\xe9 \xfc" "ber", "Caf\xc3\xa9 \xc3\xbc" "ber"},
        {"UTF-8", std::nullopt, "UTF8_STRING", "\xc5\xbe\xc3\xa1 ok", "\xc5\xbe\xc3\xa1 ok"},
        {"UTF-8 with a bad sequence", std::nullopt, "UTF8_STRING", "a\xf0\x9f\x98" "b", "a\xef\xbf\xbd" "b"},
        {"compound text", std::nullopt, "COMPOUND_TEXT", "Caf\xe9 \x1b$)A\xc4\xe3\x1b-A \xfc",
         "Caf\xc3\xa9 \xef\xbf\xbd \xc3\xbc"},
        {"another type", std::nullopt, "ATOM", "abcd", ""},
        {"_NET_WM_NAME wins", "net", "STRING", "plain", "net"},
        {"an empty _NET_WM_NAME wins too", "", "STRING", "plain", ""},
        {"neither", std::nullopt, "", "", ""},
    };
    X11Client client = connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const xcb_window_t window = peer.create_window({.wm_class = "app\0App\0"s, .title = c.net_wm_name});
        if (!c.wm_name_type.empty()) {
            peer.set_property(window, XCB_ATOM_WM_NAME, peer.atom(c.wm_name_type), 8, c.wm_name);
        }
        peer.set_active_window(window);
        const Outcome got = read_window(client);
        ASSERT_TRUE(got.data) << got.error;
        EXPECT_EQ(got.data->title, c.title);
        peer.destroy_window(window);
    }
}

TEST(X11TitleText, DecodesEachEncodingOfWmName) {
    using watchers::x11_connection::compound_text;
    using watchers::x11_connection::latin1_text;
    using watchers::x11_connection::utf8_text;
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    struct Case {
        const char* name;
        std::string (*decode)(std::string_view);
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Latin-1 letters", latin1_text, "Caf\xe9 \xfc\xff", "Caf\xc3\xa9 \xc3\xbc\xc3\xbf"},
        {"Latin-1 controls pass", latin1_text, "a\tb\x80", "a\tb\xc2\x80"},
        {"UTF-8 valid", utf8_text, "\xf0\x9f\x98\x80 \xe2\x82\xac", "\xf0\x9f\x98\x80 \xe2\x82\xac"},
        // One replacement for each maximal subpart of a bad sequence.
        {"UTF-8 cut sequence", utf8_text, "\xf0\x9f\x98" "A", r + "A"},
        {"UTF-8 stray continuations", utf8_text, "\x80\xbf", r + r},
        {"UTF-8 overlong", utf8_text, "\xc0\xaf", r + r},
        {"UTF-8 surrogate", utf8_text, "\xed\xa0\x80", r + r + r},
        {"UTF-8 above U+10FFFF", utf8_text, "\xf4\x90\x80\x80", r + r + r + r},
        {"UTF-8 cut at the end", utf8_text, "ok\xe2\x82", "ok" + r},
        {"compound ASCII and Latin-1", compound_text, "Caf\xe9\tx\n", "Caf\xc3\xa9\tx\n"},
        {"compound other set, then back", compound_text, "\x1b$(B\x46\x7c \x1b(Bok", r + " ok"},
        {"compound GR set, then Latin-1", compound_text, "\x1b-L\xd0\xd1\x1b-A\xe9", r + "\xc3\xa9"},
        {"compound direction marks vanish", compound_text, "\x9b" "2]ab\x9b]", "ab"},
        {"compound extended segment", compound_text, "a\x1b%/1\x80\x89koi8-r\x02\xc1\xc2" "b", "a" + r + "b"},
        {"compound UTF-8 segment", compound_text, "a\x1b%G\xc3\xa9\x1b%@b", "a" + r + "b"},
        {"compound stray controls", compound_text, "a\x01\x7f\x85" "b", "a" + r + "b"},
        {"compound cut escape", compound_text, "ab\x1b$", "ab" + r},
    };
    for (const Case& c : cases) EXPECT_EQ(c.decode(c.in), c.out) << c.name;
}

TEST_F(X11ClientTest, FindsTheFocusedWindowOrNone) {
    const xcb_window_t active = peer.create_window({.wm_class = "active\0Active\0"s, .title = "A"});
    const xcb_window_t focused = peer.create_window({.wm_class = "focused\0Focused\0"s, .title = "F"});
    // Where a window manager parks the focus when it has nothing to focus.
    const xcb_window_t wm_own = peer.create_window({.wm_class = ""s});
    const xcb_window_t gone = peer.create_window({});
    peer.destroy_window(gone);
    X11Client client = connect();

    struct Case {
        std::string name;
        std::optional<std::string> active_property;  // raw data; absent: deleted
        xcb_atom_t type;
        std::uint8_t format;
        xcb_window_t focus;         // the input focus
        std::optional<xcb_window_t> wm_check;  // _NET_SUPPORTING_WM_CHECK; absent: deleted
        std::string expected;  // the app id, or the start of the error for a failing reading
        bool fails;
    };
    auto id = [](xcb_window_t w) { return std::string(reinterpret_cast<const char*>(&w), sizeof w); };
    const std::string bad_window = "GetPropertyReply[_NET_WM_NAME] failed: X11 error BadWindow";
    const std::string nothing(kNothingFocused);
    constexpr xcb_window_t kPointerRoot = XCB_INPUT_FOCUS_POINTER_ROOT;
    const Case cases[] = {
        {"the window manager's choice wins", id(active), XCB_ATOM_WINDOW, 32, focused, std::nullopt, "Active", false},
        {"of two, the first", id(active) + id(focused), XCB_ATOM_WINDOW, 32, focused, std::nullopt, "Active", false},
        {"no property: the input focus", std::nullopt, XCB_ATOM_WINDOW, 32, focused, std::nullopt, "Focused", false},
        {"another type: the input focus", id(active), XCB_ATOM_CARDINAL, 32, focused, std::nullopt, "Focused", false},
        {"bytes, not a window: the input focus", id(active), XCB_ATOM_WINDOW, 8, focused, std::nullopt, "Focused",
         false},
        {"None: the input focus", id(XCB_NONE), XCB_ATOM_WINDOW, 32, focused, std::nullopt, "Focused", false},
        {"None, focus None", id(XCB_NONE), XCB_ATOM_WINDOW, 32, XCB_NONE, std::nullopt, nothing, false},
        {"None, focus PointerRoot", id(XCB_NONE), XCB_ATOM_WINDOW, 32, kPointerRoot, std::nullopt, nothing, false},
        {"None, focus the root", id(XCB_NONE), XCB_ATOM_WINDOW, 32, peer.root(), std::nullopt, nothing, false},
        {"no property, focus the root", std::nullopt, XCB_ATOM_WINDOW, 32, peer.root(), std::nullopt, nothing, false},
        {"no property, focus the window manager's own", std::nullopt, XCB_ATOM_WINDOW, 32, wm_own, wm_own, nothing,
         false},
        // Without the window manager naming it, that window is read as any other.
        {"focus on a window without WM_CLASS", std::nullopt, XCB_ATOM_WINDOW, 32, wm_own, std::nullopt,
         "Missing null byte", true},
        // The last window closed and the property left naming it.
        {"a destroyed window, nothing focused", id(gone), XCB_ATOM_WINDOW, 32, kPointerRoot, std::nullopt, nothing,
         false},
        {"a destroyed window, focus parked", id(gone), XCB_ATOM_WINDOW, 32, wm_own, wm_own, nothing, false},
        // The focus is on a window: this one vanished under the reading.
        {"a destroyed window, another focused", id(gone), XCB_ATOM_WINDOW, 32, focused, std::nullopt, bad_window,
         true},
        {"the root", id(peer.root()), XCB_ATOM_WINDOW, 32, focused, std::nullopt, "Malformed property: wrong format",
         true},
    };
    const xcb_atom_t property = peer.atom("_NET_ACTIVE_WINDOW");
    const xcb_atom_t check = peer.atom("_NET_SUPPORTING_WM_CHECK");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.active_property) {
            peer.set_property(peer.root(), property, c.type, c.format, *c.active_property);
        } else {
            xcb_delete_property(peer.connection(), peer.root(), property);
        }
        if (c.wm_check) {
            peer.set_property(peer.root(), check, XCB_ATOM_WINDOW, 32, id(*c.wm_check));
        } else {
            xcb_delete_property(peer.connection(), peer.root(), check);
        }
        peer.set_input_focus(c.focus);
        const Outcome got = read_window(client);
        if (c.fails) {
            EXPECT_TRUE(got.error.starts_with(c.expected)) << got.error;
        } else if (c.expected == nothing) {
            EXPECT_EQ(got.error, nothing);
        } else {
            ASSERT_TRUE(got.data) << got.error;
            EXPECT_EQ(got.data->app_id, c.expected);
        }
    }
}

TEST_F(X11ClientTest, FollowsTheFocusUnderAWindowManager) {
    X11Client client = connect();
    x11_test::Openbox openbox(xvfb.display());
    auto app_id = [&] {
        const Outcome got = read_window(client);
        return got.data ? got.data->app_id : got.error;
    };
    const xcb_window_t first = peer.create_window({.wm_class = "first\0First\0"s, .title = "1"});
    const xcb_window_t second = peer.create_window({.wm_class = "second\0Second\0"s, .title = "2"});
    ASSERT_TRUE(peer.activate(second));
    EXPECT_TRUE(test_support::wait_until([&] { return app_id() == "Second"; })) << app_id();
    ASSERT_TRUE(peer.activate(first));
    EXPECT_TRUE(test_support::wait_until([&] { return app_id() == "First"; })) << app_id();

    // With its last window gone it still names that window, and parks the
    // focus on a window of its own: nothing has the focus, until there is a
    // window to focus again.
    peer.destroy_window(second);
    peer.destroy_window(first);
    EXPECT_TRUE(test_support::wait_until([&] { return app_id() == kNothingFocused; })) << app_id();
    ASSERT_TRUE(peer.activate(peer.create_window({.wm_class = "third\0Third\0"s})));
    EXPECT_TRUE(test_support::wait_until([&] { return app_id() == "Third"; })) << app_id();
}

// Without DISPLAY no display is guessed (":0" may be someone else's), and a
// display that cannot be reached is named.
TEST(X11ClientDisplayTest, MissingOrUnreachableDisplayIsNamedAndNothingIsGuessed) {
    test_support::TempDir dir;
    const std::string unreachable = (dir.path() / "no-x-server").string();
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "DISPLAY is not set"},
        {"", "DISPLAY is not set"},
        {"\xff:1", "DISPLAY is not valid UTF-8"},
        {unreachable, "Cannot open the X display \"" + unreachable + "\": X11 connection error: "},
    };
    for (const auto& [display, error] : cases) {
        SCOPED_TRACE(display.value_or("<unset>"));
        if (display) ::setenv("DISPLAY", display->c_str(), 1);
        else ::unsetenv("DISPLAY");
        boost::asio::io_context io;
        auto client = test_support::run_on(io, open_client());
        ASSERT_FALSE(client.has_value());
        EXPECT_TRUE(client.error().full_text().starts_with(error)) << client.error().full_text();
        if (display) EXPECT_STREQ(std::getenv("DISPLAY"), display->c_str());
        else EXPECT_EQ(std::getenv("DISPLAY"), nullptr);
    }
}

TEST_F(X11ClientTest, ReconnectsWhenTheServerComesBack) {
    LogCapture log(kConnectionTarget);
    X11Client client = connect();
    peer.set_active_window(peer.create_window({.wm_class = "one\0One\0"s}));
    ASSERT_TRUE(run(retry_after_reconnect(client, &X11Client::active_window_data)));

    xvfb.kill();
    auto down = run(retry_after_reconnect(client, &X11Client::active_window_data));
    ASSERT_FALSE(down);
    // The retry runs on the old, broken connection, whose atoms are known.
    EXPECT_EQ(down.error().full_text(),
              "GetPropertyRequest[_NET_ACTIVE_WINDOW] failed: X11 connection error: socket, pipe or other stream error");
    EXPECT_EQ(log.count("Failed to reconnect to X11: X11 connection error"), 1U);

    xvfb.restart();
    DisplayClient again(xvfb.display());
    again.set_active_window(again.create_window({.wm_class = "two\0Two\0"s}));
    auto back = run(retry_after_reconnect(client, &X11Client::active_window_data));
    ASSERT_TRUE(back) << back.error().full_text();
    ASSERT_TRUE(*back);
    EXPECT_EQ((*back)->app_id, "Two");
    // The new connection stays: a plain reading needs no second chance.
    ASSERT_TRUE(run(client.active_window_data()));
    EXPECT_EQ(log.count("Failed to reconnect"), 1U);
    EXPECT_EQ(log.count(spdlog::level::info, "Reconnected to X11"), 1U);
}

TEST_F(X11ClientTest, AReadingSpoiltByItsWindowKeepsTheConnection) {
    // The window vanished, or never had a WM_CLASS: the connection is fine,
    // and opening a new one would only cost a connection every iteration.
    const xcb_window_t gone = peer.create_window({});
    peer.destroy_window(gone);
    const xcb_window_t classless = peer.create_window({.title = "t"});
    peer.set_input_focus(classless);  // so the window gone is one that vanished, not a desktop with nothing focused
    LogCapture log(kConnectionTarget);
    X11Client client = connect();
    for (const xcb_window_t window : {gone, classless}) {
        peer.set_active_window(window);
        auto reading = run(retry_after_reconnect(client, &X11Client::active_window_data));
        ASSERT_FALSE(reading);
        EXPECT_TRUE(client.connected());
    }
    EXPECT_EQ(log.count("Reconnected to X11"), 0U);
    EXPECT_EQ(log.count("reconnect"), 0U);
}

TEST(X11IdleTimeTest, WholeSecondsDropTheRemainder) {
    using watchers::x11_connection::whole_seconds;
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0}, {999, 0}, {1000, 1}, {61999, 61}, {std::numeric_limits<std::uint32_t>::max(), 4294967},
    };
    for (const auto& [ms, s] : cases) EXPECT_EQ(whole_seconds(ms), s) << ms << " ms";
}

TEST_F(X11ClientTest, FakeInputResetsTheIdleTime) {
    X11Client client = connect();
    std::uint32_t seconds = 0;
    ASSERT_TRUE(test_support::wait_until([&] {
        auto got = run(client.seconds_since_last_input());
        seconds = got.value_or(0);
        return got && seconds >= 3;
    }));
    peer.fake_input();
    // Read at once, the reading is below the one before, however slow the
    // machine is to take it (within seconds of the input, not zero).
    auto after = run(client.seconds_since_last_input());
    ASSERT_TRUE(after) << after.error().full_text();
    EXPECT_LT(*after, seconds);
}

}  // namespace
