#include <gtest/gtest.h>

#include "watchers/src/watchers/idle.h"

namespace {

using namespace std::chrono_literals;
using watchers::idle::IdleStatus;
using watchers::idle::Timestamp;
using watchers::idle::Tracker;
using Kind = IdleStatus::Kind;

const Timestamp T0 = Timestamp(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1).time_since_epoch());

struct Expect {
    Kind kind;
    bool changed;
    Timestamp last_input;
    std::chrono::nanoseconds duration = 0ns;
};

void check(const IdleStatus& status, const Expect& expect, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(status.kind, expect.kind);
    EXPECT_EQ(status.changed, expect.changed);
    EXPECT_EQ(status.last_input_time, expect.last_input);
    if (expect.kind == Kind::Idle) {
        EXPECT_EQ(status.duration, expect.duration);
    }
}

TEST(Tracker, PollingCrossesTheTimeoutBothWays) {
    Tracker tracker(T0, 180s);
    struct Step {
        std::chrono::seconds at;
        std::uint32_t since_input;
        Expect expect;
    };
    const Step steps[] = {
        {0s, 179, {Kind::Active, false, T0 - 179s}},
        {5s, 180, {Kind::Idle, true, T0 + 5s - 180s, 180s}},
        {10s, 185, {Kind::Idle, false, T0 + 10s - 185s, 185s}},
        {15s, 2, {Kind::Active, true, T0 + 15s - 2s}},
        {20s, 7, {Kind::Active, false, T0 + 20s - 7s}},
    };
    for (const auto& step : steps) {
        auto status = tracker.get_with_last_input(T0 + step.at, step.since_input);
        ASSERT_TRUE(status.has_value());
        check(*status, step.expect, "at +" + std::to_string(step.at.count()) + "s");
    }
}

TEST(Tracker, ZeroTimeoutIsIdleAtOnce) {
    Tracker tracker(T0, 0s);
    auto status = tracker.get_with_last_input(T0, 0);
    ASSERT_TRUE(status.has_value());
    check(*status, {Kind::Idle, true, T0, 0s}, "first reading");
}

TEST(Tracker, NewTrackerIsActiveSinceCreation) {
    Tracker tracker(T0, 180s);
    auto status = tracker.get_reactive(T0 + 1s);
    ASSERT_TRUE(status.has_value());
    check(*status, {Kind::Active, false, T0}, "reactive");
}

TEST(Tracker, ReactiveIdleEventBackdatesToTheLastEstimate) {
    const Timestamp T = T0 + 1000s;
    Tracker tracker(T0, 180s);
    check(*tracker.get_reactive(T), {Kind::Active, false, T - 180s}, "T");
    check(*tracker.get_reactive(T + 5s), {Kind::Active, false, T - 175s}, "T+5");
    tracker.mark_idle();  // at T + 7 s
    check(*tracker.get_reactive(T + 10s), {Kind::Idle, true, T - 175s, 185s}, "T+10");
    check(*tracker.get_reactive(T + 15s), {Kind::Idle, false, T - 175s, 190s}, "T+15");
}

TEST(Tracker, ReactiveResumeIsTheLastInput) {
    const Timestamp R = T0 + 1000s;
    Tracker tracker(T0, 180s);
    tracker.mark_idle();
    tracker.mark_active(R);
    check(*tracker.get_reactive(R + 3s), {Kind::Active, true, R}, "R+3");
    // Later iterations never move the last input back before the resume.
    check(*tracker.get_reactive(R + 100s), {Kind::Active, false, R}, "R+100");
    check(*tracker.get_reactive(R + 200s), {Kind::Active, false, R + 20s}, "R+200");
}

TEST(Tracker, ShortIdleBetweenIterationsIsNeverReportedAsIdle) {
    Tracker tracker(T0, 180s);
    tracker.mark_idle();
    tracker.mark_active(T0 + 2s);
    check(*tracker.get_reactive(T0 + 5s), {Kind::Active, true, T0 + 2s}, "after idle and resume");
}

TEST(Tracker, LargestInputsStayInRange) {
    Tracker tracker(T0, std::chrono::seconds(std::numeric_limits<std::uint32_t>::max()));
    auto status = tracker.get_with_last_input(T0, std::numeric_limits<std::uint32_t>::max());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->kind, Kind::Idle);
    EXPECT_TRUE(tracker.get_reactive(T0).has_value());
}

}  // namespace
