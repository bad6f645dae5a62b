#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "watchers/src/watchers/gnome_wayland.h"

namespace {

using namespace std::chrono_literals;
namespace gw = watchers::gnome_wayland;

// nullptr unsets the variable.
std::optional<std::string> value(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

TEST(Session, DetectsWaylandAndGnomeFromTheEnvironment) {
    struct Case {
        const char* wayland_display;
        const char* session_type;
        const char* desktop;
        bool wayland;
        bool gnome;
    };
    const Case cases[] = {
        {"wayland-0", nullptr, nullptr, false, false},
        {"", "Wayland", "GNOME", true, true},
        {nullptr, "wayland", "ubuntu:GNOME", false, true},
        {"wayland-1", "x11", "GNOME-Classic", false, true},
        {"wayland-1", "WAYLAND", "KDE", true, false},
        {"wayland-1", "wayland", "\xff" "gnome", true, false},
    };
    for (const auto& c : cases) {
        test_support::ScopedEnv env{{"WAYLAND_DISPLAY", value(c.wayland_display)},
                                    {"XDG_SESSION_TYPE", value(c.session_type)},
                                    {"XDG_CURRENT_DESKTOP", value(c.desktop)}};
        SCOPED_TRACE(std::string(c.session_type ? c.session_type : "-") + "/" + (c.desktop ? c.desktop : "-"));
        EXPECT_EQ(gw::is_wayland(), c.wayland);
        EXPECT_EQ(gw::is_gnome(), c.gnome);
    }
}

struct Counted {
    int calls = 0;
    int succeed_on = 0;  // 0: never
};

plovik::Result<int> load_with(Counted& counted) {
    return test_support::run_async<plovik::Result<int>>([&]() {
        return gw::load_watcher<int>([&]() -> boost::asio::awaitable<plovik::Result<int>> {
            ++counted.calls;
            if (counted.calls == counted.succeed_on) co_return counted.calls;
            co_return plovik::fail("attempt " + std::to_string(counted.calls) + " failed");
        });
    });
}

TEST(Session, GnomeWaylandGetsThreeAttempts) {
    test_support::ScopedEnv env{
        {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME"}};
    gw::attempt_delay = 20ms;

    Counted failing;
    const auto started = std::chrono::steady_clock::now();
    auto result = load_with(failing);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "attempt 3 failed");
    EXPECT_EQ(failing.calls, 3);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);  // a wait after each failure

    Counted second{0, 2};
    auto loaded = load_with(second);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(second.calls, 2);

    Counted first{0, 1};
    ASSERT_TRUE(load_with(first).has_value());
    EXPECT_EQ(first.calls, 1);
}

TEST(Session, OtherSessionsGetOneAttempt) {
    for (const char* type : {"x11", "wayland"}) {
        test_support::ScopedEnv env{{"WAYLAND_DISPLAY", "wayland-0"},
                                    {"XDG_SESSION_TYPE", type},
                                    {"XDG_CURRENT_DESKTOP", std::string(type) == "x11" ? "GNOME" : "sway"}};
        gw::attempt_delay = 10s;  // a retry would make this test time out
        Counted failing;
        auto result = load_with(failing);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(failing.calls, 1);
    }
}

}  // namespace
