// What the display connections' marks say together.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "watchers/src/watchers/display_link.h"

namespace {

namespace display_link = watchers::display_link;

TEST(DisplayLink, GoneWhileOneIsDownAndNoneIsUp) {
    int changes = 0;
    const display_link::Watch watch([&changes] { ++changes; });
    const auto gone = [] { return display_link::status().gone; };
    EXPECT_FALSE(gone());  // no connection says anything

    display_link::Link x("The X server :5");
    display_link::Link wayland("The Wayland compositor at wayland-5");
    x.up();
    wayland.up();
    x.down();
    EXPECT_FALSE(gone()) << "the compositor is still up";
    wayland.down();
    EXPECT_TRUE(gone());
    EXPECT_EQ(display_link::status().description, "The Wayland compositor at wayland-5");  // the last one lost
    const int before = changes;
    wayland.down();
    EXPECT_EQ(changes, before) << "the same mark again is no change";

    // A candidate tried and released says nothing, up or unmarked.
    std::optional<display_link::Link> candidate(std::in_place, "The X server :5");
    candidate->up();
    EXPECT_FALSE(gone());
    candidate.reset();
    EXPECT_TRUE(gone());
    display_link::Link unmarked("The X server :5");
    EXPECT_TRUE(gone());

    // A reconnect moves a fresh, up link into the place of the broken one.
    display_link::Link fresh("The X server :5");
    fresh.up();
    x = std::move(fresh);
    EXPECT_FALSE(gone());
    fresh.down();  // moved from: no connection any more
    EXPECT_FALSE(gone());
    x.down();
    EXPECT_TRUE(gone());
    EXPECT_EQ(display_link::status().description, "The X server :5");

    // Destroyed while down, it says nothing either.
    {
        display_link::Link dead(std::move(x));
        display_link::Link other(std::move(wayland));
    }
    EXPECT_FALSE(gone());
    EXPECT_GT(changes, before);
}

}  // namespace
