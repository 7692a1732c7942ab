// Token bucket arithmetic with an injected time.
#include "net/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv {
namespace {

TEST(Pacer, ThirteenFullDatagramsLeaveAndTheFourteenthWaits800us) {
    TokenBucketPacer p;
    p.set_rate(8'000'000 / 8, 1'000'000);
    EXPECT_DOUBLE_EQ(p.budget(), 16000.0);
    for (int i = 0; i < 13; ++i) {
        auto d = p.admit(1200, 1'000'000);
        EXPECT_EQ(d.sleep_us, 0) << i;
        EXPECT_FALSE(d.overrun) << i;
    }
    auto d = p.admit(1200, 1'000'000);
    EXPECT_EQ(d.sleep_us, 800);
    EXPECT_FALSE(d.overrun);
    EXPECT_DOUBLE_EQ(p.budget(), 0.0);

    // After 16 ms idle the bucket is full again, and no fuller.
    p.admit(1, 1'000'800 + 100'000);
    EXPECT_NEAR(p.budget(), 15999.0, 1e-6);
}

TEST(Pacer, SmallShortfallsCapAndOffMode) {
    struct Case {
        const char* name;
        uint64_t bytes_per_s;
        size_t warmup;  // bytes admitted first, at the same instant
        size_t length;
        int64_t sleep_us;
        bool overrun;
    };
    const Case cases[] = {
        {"fits", 1'000'000, 0, 1200, 0, false},
        {"40 us short: no sleep, overrun", 1'000'000, 15600, 440, 0, true},
        {"exactly 50 us short: no sleep", 1'000'000, 15600, 450, 0, true},
        {"51 us short: sleeps", 1'000'000, 15600, 451, 51, false},
        {"8 ms short: capped at 1 ms, overrun", 100'000, 1600, 1200, 1000, true},
        {"pacing off", 0, 1'000'000, 1200, 0, false},
    };
    for (const Case& c : cases) {
        TokenBucketPacer p;
        p.set_rate(c.bytes_per_s, 0);
        if (c.warmup) p.admit(c.warmup, 0);
        auto d = p.admit(c.length, 0);
        EXPECT_EQ(d.sleep_us, c.sleep_us) << c.name;
        EXPECT_EQ(d.overrun, c.overrun) << c.name;
    }
}

// Saturated, the paced rate is the configured one: the time slept is credited once.
TEST(Pacer, SustainedRateMatchesTheSetRate) {
    for (uint64_t rate : {uint64_t(1'500'000), uint64_t(1'875'000), uint64_t(5'000'000)}) {
        TokenBucketPacer p;
        int64_t now = 0;
        p.set_rate(rate, now);
        const size_t n = 3000, len = 1200;
        for (size_t i = 0; i < n; ++i) {
            now += 2;  // the send itself
            now += p.admit(len, now).sleep_us;
        }
        const double expected_us = (double(n * len) - double(rate) * 0.016) / double(rate) * 1e6;
        EXPECT_NEAR(double(now), expected_us, expected_us * 0.02) << rate;
    }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A rate changed mid-stream keeps what was earned (a change is no gift of a full bucket) and
// caps it at the new bucket; from there the new rate refills it.
TEST(Pacer, ChangedRateKeepsTheEarnedBudgetWithinTheNewBucket) {
    struct Case {
        const char* name;
        uint64_t from, to;
        size_t spent;   // bytes admitted at 0 before the change at 2 ms
        double budget;  // right after the change
        double after_4ms;
    };
    const Case cases[] = {
        // 1 MB/s: bucket 16000; 12000 spent leaves 4000, +2000 earned by 2 ms.
        {"raised", 1'000'000, 2'000'000, 12000, 6000.0, 6000.0 + 8000.0},
        {"lowered below what is held", 1'000'000, 250'000, 0, 4000.0, 4000.0},
        {"lowered, little held", 1'000'000, 250'000, 15000, 3000.0, 4000.0},
    };
    for (const Case& c : cases) {
        TokenBucketPacer p;
        p.set_rate(c.from, 0);
        if (c.spent) p.admit(c.spent, 0);
        p.change_rate(c.to, 2000);
        EXPECT_DOUBLE_EQ(p.budget(), c.budget) << c.name;
        EXPECT_EQ(p.rate(), c.to) << c.name;
        p.admit(0, 6000);
        EXPECT_DOUBLE_EQ(p.budget(), c.after_4ms) << c.name;
    }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// One frame through the pacer on an injected clock: each send costs 2 µs, each sleep runs
// `oversleep_us` late (a busy machine). When its datagrams left, and the most that left back to back.
struct FrameRun {
    int64_t last_us = 0;  // when the last datagram left, from the frame's start
    size_t longest_burst = 0;
    int64_t slept_us = 0;
};

FrameRun send_frame(TokenBucketPacer& p, size_t datagrams, int64_t window_us, int64_t oversleep_us,
                    int64_t start_us) {
    constexpr size_t kLen = 1200;
    FrameRun run;
    int64_t now = start_us;
    if (window_us > 0) p.begin_frame(datagrams * kLen, window_us, now);
    size_t burst = 0;
    for (size_t i = 0; i < datagrams; ++i) {
        const auto d = p.admit(kLen, now);
        if (d.sleep_us > 0) {
            now += d.sleep_us + oversleep_us;
            run.slept_us += d.sleep_us;
            burst = 0;
        }
        run.longest_burst = std::max(run.longest_burst, ++burst);
        run.last_us = now - start_us;
        now += 2;
    }
    return run;
}

// A frame larger than the bucket leaves within its window, spread out after the bucket's burst,
// where the bucket alone would hold it for as long as its bytes take at the set rate. A link rate
// known to be lower holds it to that rate.
TEST(Pacer, AFrameLeavesWithinItsWindowNeverAsOneBurst) {
    constexpr uint64_t kRate = 15'000'000 / 8 * 3 / 2;  // 15 Mbit/s x 1.5: a 45 kB bucket
    // The bucket's 45000 B (37.5 datagrams) at once, and then no more than what leaves without a
    // sleep: less than 50 µs at the frame's own rate (61 MB/s for the key frame: 3 kB), and the
    // budget earned by the sends themselves.
    constexpr size_t kLongestBurst = 45;
    struct Case {
        const char* name;
        size_t datagrams;
        int64_t window_us;
        uint64_t link_rate;
        int64_t oversleep_us;
        int64_t last_min_us, last_max_us;
    };
    const Case kCases[] = {
        // 31 kB, within the bucket: out at once, window or not.
        {"a typical frame", 26, 4167, 0, 0, 0, 100},
        // 90 kB: the bucket alone keeps the last 45 kB for 16 ms.
        {"a large frame, bucket alone", 75, 0, 0, 0, 15'000, 17'000},
        {"a large frame in its window", 75, 4167, 0, 0, 3'000, 4'300},
        // 300 kB: a key frame.
        {"a key frame in its window", 250, 4167, 0, 0, 3'500, 4'300},
        // Sleeps that come back 300 µs late: the window still holds, the rate rises to keep it.
        {"late wake-ups", 75, 4167, 0, 300, 3'000, 4'500},
        // 10 MB/s measured: 45 kB past the bucket take 4.5 ms at the link's rate.
        {"a slower link", 75, 4167, 10'000'000, 0, 4'300, 5'000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TokenBucketPacer p;
        p.set_rate(kRate, 0);
        p.set_link_rate(c.link_rate);
        const FrameRun run = send_frame(p, c.datagrams, c.window_us, c.oversleep_us, 1'000);
        EXPECT_GE(run.last_us, c.last_min_us);
        EXPECT_LE(run.last_us, c.last_max_us);
        EXPECT_LE(run.longest_burst, kLongestBurst) << "no more than the bucket leaves back to back";
    }
}

// The window is the frame's own: once it is out the set rate refills the bucket, and the next
// frame of the same size leaves the same way, not sooner or later.
TEST(Pacer, FramesOneIntervalApartEachKeepTheirWindow) {
    TokenBucketPacer p;
    p.set_rate(2'812'500, 0);
    for (int frame = 0; frame < 5; ++frame) {
        SCOPED_TRACE(frame);
        const int64_t start = int64_t(frame) * 16'667;
        const FrameRun run = send_frame(p, 75, 4167, 0, start);
        EXPECT_LE(run.last_us, 4'300);
        // After the first, the bucket refilled for 12 ms at the set rate (about 34 kB): the rest waits.
        EXPECT_GE(run.last_us, frame == 0 ? 3'000 : 3'500);
    }
}

}  // namespace
}  // namespace qv
