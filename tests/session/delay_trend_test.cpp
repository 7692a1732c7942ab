// The round trip's trend alone: round-trip samples a second apart, as the launcher's statistics
// bring them, and the signal each gives (the enumeration's order: Normal, Rising, Overuse, Underuse).
#include "session/delay_trend.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

struct Sample {
    double rtt_ms;
    bool lossy = false;
};

TEST(DelayTrend, AGrowingQueueIsOveruseAStepThatStaysIsANewBaseline) {
    using S = DelaySignal;
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        std::vector<S> signals;  // one per sample
    } const kCases[] = {
        {"flat", {{20}, {20}, {21}, {20}, {20}}, {S::Normal, S::Normal, S::Normal, S::Normal, S::Normal}},
        {"a queue that grows twice in a row", {{20}, {20}, {35}, {60}}, {S::Normal, S::Normal, S::Rising, S::Overuse}},
        {"a step of 40 ms that stays", {{20}, {20}, {60}, {60}, {61}, {60}},
         {S::Normal, S::Normal, S::Rising, S::Normal, S::Normal, S::Normal}},
        {"a step of 70 ms and a tail of 5 ms", {{12}, {12}, {82}, {87}, {87}},
         {S::Normal, S::Normal, S::Rising, S::Normal, S::Normal}},
        {"after a step, a growing queue above the new baseline", {{20}, {60}, {60}, {75}, {100}},
         {S::Normal, S::Rising, S::Normal, S::Rising, S::Overuse}},
        {"a queue that empties", {{20}, {20}, {35}, {60}, {30}, {20}},
         {S::Normal, S::Normal, S::Rising, S::Overuse, S::Normal, S::Underuse}},
        {"a full queue that holds with loss", {{20}, {20}, {70, true}, {72, true}, {71, true}},
         {S::Normal, S::Normal, S::Rising, S::Overuse, S::Overuse}},
        {"the same level without loss is a new path", {{20}, {20}, {70}, {72}, {71}},
         {S::Normal, S::Normal, S::Rising, S::Normal, S::Normal}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A quiet link first, so that the threshold has learnt its jitter.
        DelayTrend trend;
        int64_t at_us = 0;
        for (int i = 0; i < 15; ++i, at_us += 1'000'000) trend.add(at_us, c.samples.front().rtt_ms);
        for (size_t i = 0; i < c.samples.size(); ++i, at_us += 1'000'000)
            EXPECT_EQ(trend.add(at_us, c.samples[i].rtt_ms, c.samples[i].lossy), c.signals[i]) << "sample " << i;
    }
}

// Jitter raises the threshold: a link whose round trip wanders by +-20 ms gives no overuse, while
// on a quiet link a rise of 10 ms a second twice does.
TEST(DelayTrend, TheThresholdFollowsTheLinksJitter) {
    DelayTrend jittery;
    const double wander[] = {80, 100, 62, 95, 70, 98, 61, 84, 99, 66, 90, 71, 97, 63, 88, 100, 75, 60, 93, 79};
    int overuse = 0;
    for (size_t i = 0; i < std::size(wander); ++i)
        overuse += jittery.add(int64_t(i) * 1'000'000, wander[i]) == DelaySignal::Overuse ? 1 : 0;
    EXPECT_EQ(overuse, 0);
    EXPECT_GT(jittery.threshold_ms_per_s(), 3 * DelayTrend::kMinThresholdMsPerS);

    DelayTrend quiet;
    const double rising[] = {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 35, 50};
    DelaySignal last = DelaySignal::Normal;
    for (size_t i = 0; i < std::size(rising); ++i) last = quiet.add(int64_t(i) * 1'000'000, rising[i]);
    EXPECT_EQ(last, DelaySignal::Overuse);
}

}  // namespace
}  // namespace qv
