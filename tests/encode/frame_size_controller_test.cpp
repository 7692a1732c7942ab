#include "encode/frame_size_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qv {
namespace {

// A stand-in for x264 on a noisy desktop: the size halves every 1 / kSlope QPs, a key frame is
// kKeyRatio predicted frames, and each frame varies by up to a tenth around that (a fixed
// sequence, so every run sees the same frames).
class ModelEncoder {
public:
    static constexpr double kSlope = 0.3;  // log2 of size per QP; the controller starts at 0.2
    static constexpr double kKeyRatio = 2.5;

    explicit ModelEncoder(double complexity) : complexity_(complexity) {}
    void step_content(double log2_factor) { complexity_ += log2_factor; }
    double encode(int qp, bool keyframe) {
        seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
        const double jitter = 0.9 + 0.2 * double(seed_ >> 11) / double(1ull << 53);
        return std::exp2(complexity_ - kSlope * qp) * (keyframe ? kKeyRatio : 1.0) * jitter;
    }

private:
    double complexity_;
    uint64_t seed_ = 1;
};

constexpr double kTarget = 31250;  // 15 Mbit/s at 60 fps
constexpr int kFrames = 600;
constexpr int kEventAt = 300;

struct Frame {
    double bytes;
    bool keyframe;
};

struct Case {
    const char* what;
    double content_step;  // log2 of the change in content at the event, 0: none
    double target_ratio;  // the new target over the old at the event, 1: none
    bool keyframe;        // a key frame asked for at the event
    int settle_frames;    // after the event, until the sizes are back around the target
    int worst_over_2x;    // frames after the event above twice the target, at most
    double largest;       // the largest predicted frame from the event on, in targets
};

// Starts from a picture 8 times harder than the target allows at the start QP.
std::vector<Frame> run(const Case& c, double& target_after) {
    ModelEncoder encoder(std::log2(kTarget) + 3 + ModelEncoder::kSlope * FrameSizeController::kStartQp);
    FrameSizeController controller(kTarget);
    std::vector<Frame> frames;
    for (int i = 0; i < kFrames; ++i) {
        if (i == kEventAt) {
            encoder.step_content(c.content_step);
            controller.set_target(kTarget * c.target_ratio);
        }
        const bool key = i == 0 || (c.keyframe && i == kEventAt);
        const int qp = controller.next_qp(key);
        EXPECT_GE(qp, FrameSizeController::kMinQp);
        EXPECT_LE(qp, FrameSizeController::kMaxQp);
        const double bytes = encoder.encode(qp, key);
        controller.done(bytes, qp, key);
        frames.push_back({bytes, key});
    }
    target_after = kTarget * c.target_ratio;
    return frames;
}

double mean_of(const std::vector<Frame>& frames, int from, int to) {
    double sum = 0;
    for (int i = from; i < to; ++i) sum += frames[size_t(i)].bytes;
    return sum / double(to - from);
}

TEST(FrameSizeController, HoldsTheTargetThroughAContentStepABitrateChangeAndAKeyFrame) {
    const Case kCases[] = {
        {"steady content", 0, 1, false, 0, 0, 1.8},
        {"the content four times harder at once", 2, 1, false, 3, 1, 4.5},
        {"the content four times easier at once", -2, 1, false, 3, 0, 1.8},
        {"the bitrate halved", 0, 0.5, false, 1, 0, 1.8},
        {"the bitrate doubled", 0, 2, false, 4, 0, 1.8},
        {"a key frame asked for", 0, 1, true, 1, 0, 1.8},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        double target = 0;
        const std::vector<Frame> frames = run(c, target);
        // Before the event the start is long done: the mean holds within 3 %.
        EXPECT_NEAR(mean_of(frames, 60, kEventAt) / kTarget, 1.0, 0.03);
        // After it, the sizes come back within a few frames, and then the mean holds again,
        // including what the event itself spent beyond the target.
        const int settled = kEventAt + c.settle_frames;
        for (int i = settled; i < settled + 10; ++i)
            EXPECT_LT(frames[size_t(i)].bytes, 1.6 * target) << "frame " << i;
        EXPECT_NEAR(mean_of(frames, kEventAt, kFrames) / target, 1.0, 0.03);
        int over = 0;
        double largest = 0;
        for (int i = kEventAt; i < kFrames; ++i) {
            if (frames[size_t(i)].keyframe) continue;
            over += frames[size_t(i)].bytes > 2 * target;
            largest = std::max(largest, frames[size_t(i)].bytes / target);
        }
        EXPECT_LE(over, c.worst_over_2x);
        EXPECT_LE(largest, c.largest);
    }
}

TEST(FrameSizeController, AKeyFrameIsBoundedAndDoesNotStarveTheFramesAfterIt) {
    const Case c{"a key frame asked for", 0, 1, true, 0, 0, 0};
    double target = 0;
    const std::vector<Frame> frames = run(c, target);
    const double key = frames[kEventAt].bytes / kTarget;
    // Larger than a frame, as it must be to keep its quality, but not the whole second's budget.
    EXPECT_GT(key, 1.5);
    EXPECT_LT(key, 1.5 * FrameSizeController::kKeyFrameShare);
    // The frames after it pay it back a little at a time: none falls to a fraction of the target.
    for (int i = kEventAt + 1; i < kEventAt + 30; ++i)
        EXPECT_GT(frames[size_t(i)].bytes, 0.6 * kTarget) << "frame " << i;
}

TEST(FrameSizeController, TheFirstFrameUsesTheStartQpAndTheQpStaysInRange) {
    FrameSizeController controller(kTarget);
    EXPECT_EQ(controller.next_qp(true), FrameSizeController::kStartQp);
    // Content that no QP can bring to the target, and then content far below it.
    const struct {
        double bytes;
        int bound;
    } kExtremes[] = {{1e9, FrameSizeController::kMaxQp}, {10, FrameSizeController::kMinQp}};
    for (const auto& e : kExtremes) {
        int qp = controller.next_qp(false);
        for (int i = 0; i < 60; ++i) {
            controller.done(e.bytes, qp, false);
            qp = controller.next_qp(false);
        }
        EXPECT_EQ(qp, e.bound) << e.bytes;
    }
}

}  // namespace
}  // namespace qv
