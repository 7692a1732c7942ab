#include "session/keyframe_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

constexpr int64_t kMs = 1'000'000;

// One turn of the loop: at `at_ms`, `request` is what the turn took from the request flag;
// `keyframe_out` says the encoder produced a key frame in this turn.
struct Turn {
    int64_t at_ms;
    bool request;
    bool want_forced;
    bool keyframe_out = false;
};

void run_turns(const std::vector<Turn>& turns) {
    KeyframeGate gate;
    const int64_t base = 5'000 * kMs;  // a monotonic clock well past boot
    for (const auto& t : turns) {
        SCOPED_TRACE(testing::Message() << "turn at " << t.at_ms << " ms");
        bool forced = gate.poll(t.request, base + t.at_ms * kMs);
        EXPECT_EQ(forced, t.want_forced);
        if (forced || t.keyframe_out) gate.keyframe_produced();
    }
}

TEST(KeyframeGate, FirstRequestIsServedAtTheNextTurn) {
    run_turns({{0, false, false}, {16, true, true}, {33, false, false}});
}

TEST(KeyframeGate, ARequestHalfASecondAfterAForcedOneWaitsForTheSecond) {
    run_turns({
        {0, true, true},
        {500, true, false},   // waits
        {700, false, false},  // still waiting, not lost
        {999, false, false},
        {1000, false, true},  // exactly one second after the forced one
        {1016, false, false},
    });
}

TEST(KeyframeGate, AnyKeyFrameAnswersTheWaitingRequest) {
    run_turns({
        {0, true, true},
        {500, true, false},
        {600, false, false, /*keyframe_out=*/true},  // a periodic key frame in between
        {1100, false, false},                        // nothing left to serve
    });
}

TEST(KeyframeGate, CountsOnlyForcedKeyFrames) {
    KeyframeGate gate;
    int64_t now = 10'000 * kMs;
    for (int i = 0; i < 5; ++i) gate.poll(true, now + i * 300 * kMs);  // 0, 300, 600, 900, 1200 ms
    EXPECT_EQ(gate.forced_keyframes(), 2u);
    EXPECT_FALSE(gate.pending());
}

}  // namespace
}  // namespace qv
