#include "session/frame_pacer.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(FramePacer, IntervalIsTruncatedNanoseconds) {
    struct Case {
        uint32_t fps;
        int64_t interval;
    } const kCases[] = {
        {60, 16'666'666}, {30, 33'333'333}, {120, 8'333'333}, {1, 1'000'000'000}, {7, 142'857'142}};
    for (const auto& c : kCases) EXPECT_EQ(FramePacer(c.fps, 0).interval_ns(), c.interval) << c.fps;
}

TEST(FramePacer, OnlyATurnMoreThanFourIntervalsLateResynchronises) {
    struct Case {
        int64_t turn_ms;  // how long the previous turn took, from the first due time
        bool resync;
    } const kCases[] = {{0, false}, {16, false}, {50, false}, {66, false},
                        {67, true}, {100, true}, {500, true}};
    const int64_t start = 1'000'000'000;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.turn_ms);
        FramePacer pacer(60, start);
        int64_t due = pacer.next_frame_due();
        ASSERT_EQ(due, start + 16'666'666);
        int64_t now = due + c.turn_ms * 1'000'000;
        EXPECT_EQ(pacer.resync_if_late(now), c.resync);
        int64_t next = pacer.next_frame_due();
        // After a resync the next frame is one interval after now, not a burst of back-to-back frames.
        EXPECT_EQ(next, c.resync ? now + 16'666'666 : start + 2 * 16'666'666);
    }
}

TEST(FramePacer, RestartMakesTheNextFrameDueAtOnce) {
    FramePacer pacer(60, 0);
    pacer.next_frame_due();
    pacer.restart(5'000'000'000);
    EXPECT_EQ(pacer.next_frame_due(), 5'000'000'000);
}

TEST(FramePacer, SleepUntilWaitsForTheDeadline) {
    int64_t deadline = monotonic_ns() + 20'000'000;
    sleep_until_ns(deadline);
    EXPECT_GE(monotonic_ns(), deadline);
    int64_t before = monotonic_ns();
    sleep_until_ns(before - 1'000'000);  // in the past: returns at once
    EXPECT_LT(monotonic_ns() - before, 500'000'000);
}

}  // namespace
}  // namespace qv
