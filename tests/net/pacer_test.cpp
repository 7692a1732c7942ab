// Token bucket arithmetic with an injected time.
#include "net/pacer.h"

#include <gtest/gtest.h>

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
