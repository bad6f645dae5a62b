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
    check(*status, {Kind::Idle, false, T0, 0s}, "first reading");
}

// A run that starts while the user is away continues the "afk" of the run
// before: its first reading is no change, and it starts one reading step
// (a second) after the input read, where the earlier run's event, read in
// whole seconds too, has begun already. Later readings of the same input
// keep that start; only a move of more than two seconds (a clock step) is taken.
TEST(Tracker, AFirstReadingIsNoChange) {
    struct Step {
        std::chrono::milliseconds at;
        std::uint32_t since_input;
        Expect expect;
    };
    const Timestamp input = T0 - 200s;
    const std::vector<std::pair<std::string, std::vector<Step>>> runs = {
        {"starts idle",
         {{0ms, 200, {Kind::Idle, false, input + 1s, 199s}},
          {4999ms, 204, {Kind::Idle, false, input + 1s, 203999ms}},  // read 0.999 s earlier than the first
          {10001ms, 210, {Kind::Idle, false, input + 1s, 209001ms}},
          {12s, 2, {Kind::Active, true, T0 + 10s}}}},
        {"starts active", {{0ms, 3, {Kind::Active, false, T0 - 3s}}, {5s, 180, {Kind::Idle, true, T0 - 175s, 180s}}}},
        {"clock set back while idle",
         {{0ms, 200, {Kind::Idle, false, input + 1s, 199s}}, {-3595s, 205, {Kind::Idle, false, input - 3600s, 205s}}}},
    };
    for (const auto& [name, steps] : runs) {
        Tracker tracker(T0, 180s);
        for (const auto& step : steps) {
            auto status = tracker.get_with_last_input(T0 + step.at, step.since_input);
            ASSERT_TRUE(status.has_value());
            check(*status, step.expect, name + " at +" + std::to_string(step.at.count()) + "ms");
        }
    }
}

TEST(Tracker, NewTrackerIsActiveSinceCreation) {
    Tracker tracker(T0, 180s);
    auto status = tracker.get_reactive(T0 + 1s);
    ASSERT_TRUE(status.has_value());
    check(*status, {Kind::Active, false, T0}, "reactive");
}

// The compositor says idle one timeout after the last input: that is where
// "afk" starts, not at the last estimate of an active iteration.
TEST(Tracker, ReactiveIdleStartsOneTimeoutBeforeTheEvent) {
    const Timestamp T = T0 + 1000s;
    Tracker tracker(T0, 180s);
    check(*tracker.get_reactive(T), {Kind::Active, false, T - 180s}, "T");
    check(*tracker.get_reactive(T + 5s), {Kind::Active, false, T - 175s}, "T+5");
    tracker.mark_idle(T + 7s);
    check(*tracker.get_reactive(T + 7s), {Kind::Idle, true, T - 173s, 180s}, "T+7");
    check(*tracker.get_reactive(T + 15s), {Kind::Idle, false, T - 173s, 188s}, "T+15");
    // A resume, and the next idle event: never before the resume.
    tracker.mark_active(T + 20s);
    tracker.mark_idle(T + 100s);
    check(*tracker.get_reactive(T + 100s), {Kind::Idle, true, T + 20s, 80s}, "idle too early after the resume");
}

// An event before the first status still makes the first status no change.
TEST(Tracker, ReactiveFirstStatusIsNoChange) {
    Tracker tracker(T0, 0s);
    tracker.mark_idle(T0);
    check(*tracker.get_reactive(T0 + 1s), {Kind::Idle, false, T0, 1s}, "first");
    tracker.mark_active(T0 + 2s);
    check(*tracker.get_reactive(T0 + 2s), {Kind::Active, true, T0 + 2s}, "second");
}

TEST(Tracker, ReactiveResumeIsTheLastInput) {
    const Timestamp R = T0 + 1000s;
    Tracker tracker(T0, 180s);
    check(*tracker.get_reactive(T0), {Kind::Active, false, T0}, "start");
    tracker.mark_idle(R - 10s);
    tracker.mark_active(R);
    check(*tracker.get_reactive(R + 3s), {Kind::Active, true, R}, "R+3");
    // Later iterations never move the last input back before the resume.
    check(*tracker.get_reactive(R + 100s), {Kind::Active, false, R}, "R+100");
    check(*tracker.get_reactive(R + 200s), {Kind::Active, false, R + 20s}, "R+200");
}

TEST(Tracker, ShortIdleBetweenIterationsIsNeverReportedAsIdle) {
    Tracker tracker(T0, 180s);
    check(*tracker.get_reactive(T0), {Kind::Active, false, T0}, "start");
    tracker.mark_idle(T0 + 1s);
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
