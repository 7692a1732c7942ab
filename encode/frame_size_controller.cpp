#include "encode/frame_size_controller.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

constexpr double kFloorBytes = 64.0;     // sizes below this say nothing about the content
constexpr double kPaybackFrames = 16.0;  // the excess is paid back this fast
// What is carried, in frames: VBV's buffer of an eighth of a second holds seven at 60 fps, so a
// huge first picture is not paid back for seconds, and a quiet spell banks little.
constexpr double kMostExcess = 8.0;
constexpr double kMostCredit = 2.0;
constexpr double kContentFollow = 0.6;  // how much of a frame's surprise `a` takes at once
// One pair of frames is a noisy measure of the slope: it moves slowly, within what x264's sizes
// span per QP on desktop pictures.
constexpr double kSlopeFollow = 0.1;
constexpr double kLeastSlope = 0.1;
constexpr double kMostSlope = 0.6;
constexpr double kKeyGainFollow = 0.5;
// Per frame in steady content: up (smaller frames) faster than down, since a frame too large is
// what the link and the pacer pay for, and a frame's noise alone should not move the QP twice.
constexpr int kStepUpQp = 3;
constexpr int kStepDownQp = 1;
// A frame at twice the target means the content stepped (a window opened, a scene cut): the QP
// may then rise this much at once, as VBV lowers its quality within the frame; under half of it,
// it may fall as fast as it rises.
constexpr int kJumpQp = 8;
constexpr double kJumpRatio = 2.0;

double log_size(double bytes) { return std::log2(std::max(bytes, kFloorBytes)); }

constexpr double kFirstKeyLog2PerPixel = 2.5;

}  // namespace

FrameSizeController::FrameSizeController(double target_bytes, double pixels) : target_(target_bytes) {
    if (pixels <= 0) return;
    a_ = std::log2(pixels) + kFirstKeyLog2PerPixel - key_gain_;
    known_ = true;
}

void FrameSizeController::set_target(double target_bytes) {
    target_ = target_bytes;
    excess_ = std::clamp(excess_, -kMostCredit * target_, 2 * target_);
}

double FrameSizeController::clamp_qp(double qp, bool keyframe) const {
    // The first pictures have no last QP to step from, only the model.
    if (!seen_) return qp;
    if (!predicted_seen_) return std::clamp(qp, double(last_qp_ - kJumpQp), double(last_qp_ + kJumpQp));
    const bool overshot = last_size_ > kJumpRatio * target_;
    const bool undershot = last_size_ * kJumpRatio < target_;
    const int up = keyframe || overshot ? kJumpQp : kStepUpQp;
    // Never below a QP whose frame was already over the target: on a noisy picture x264's sizes
    // are far from log-linear there (each QP below a knee can add half a frame), so the model's
    // slope, learned above the knee, would walk the stream into a burst of large frames.
    const int down = last_size_ > target_ ? 0 : undershot ? kStepUpQp : kStepDownQp;
    const double low = double(last_qp_ - down), high = double(last_qp_ + up);
    return std::clamp(qp, low, high);
}

int FrameSizeController::next_qp(bool keyframe) const {
    if (!known_) return last_qp_;
    const double aim = keyframe ? kKeyFrameShare * target_ : target_;
    const double desired = std::clamp(aim - excess_ / kPaybackFrames, 0.5 * aim, 1.25 * aim);
    const double a = keyframe ? a_ + key_gain_ : a_;
    const double qp = clamp_qp((a - std::log2(desired)) / b_, keyframe);
    return int(std::clamp(std::lround(qp), long(kMinQp), long(kMaxQp)));
}

void FrameSizeController::done(double bytes, int qp, bool keyframe) {
    excess_ = std::clamp(excess_ + bytes - target_, -kMostCredit * target_, kMostExcess * target_);
    const double size = log_size(bytes);
    seen_ = true;
    if (keyframe) {
        // Measured against what a predicted frame at this QP would have been; before the first
        // of those, the key frame is all there is to tell the content by.
        if (predicted_seen_) {
            const double gain = size - (a_ - b_ * qp);
            key_gain_ = key_known_ ? key_gain_ + kKeyGainFollow * (gain - key_gain_) : gain;
            key_known_ = true;
        } else {
            a_ = size + b_ * qp - key_gain_;
            last_qp_ = qp;
        }
        known_ = true;
        return;
    }
    if (predicted_seen_ && qp != last_qp_) {
        const double slope = (log_size(last_size_) - size) / double(qp - last_qp_);
        if (slope > 0) b_ += kSlopeFollow * (std::clamp(slope, kLeastSlope, kMostSlope) - b_);
    }
    const double a = size + b_ * qp;
    a_ = predicted_seen_ ? a_ + kContentFollow * (a - a_) : a;
    known_ = true;
    predicted_seen_ = true;
    last_size_ = bytes;
    last_qp_ = qp;
}

}  // namespace qv
