#pragma once
// The QP of the next picture for an encoder that takes one per picture (libx264 in constant-QP
// mode), so that the frames' sizes hold a target as x264's VBV would without its second pass
// over a half-size copy of every picture. Pure: sizes in, QPs out, no clock.
//
// The model is log2(size) = a - b * qp: `a` follows the content frame by frame, `b` is learned
// from consecutive frames at different QPs, and key frames have a gain of their own above it, so
// that a key frame neither takes the next frames' QP with it nor leaves as a burst the link
// cannot carry. What the frames spent beyond the target is paid back a sixteenth per frame,
// which holds the mean.
#include <cstdint>

namespace qv {

class FrameSizeController {
public:
    // x264 in constant-QP mode takes a forced QP only within 20 of its P constant either way (its
    // I/P and P/B factors stop at 10), fixed when it opens: a window of 40 from near-lossless to
    // beyond H.264's 51, which 8-bit x264 reaches by scaling its quantiser. Content that needs
    // more (pure noise at a few Mbit/s) overshoots here where VBV would go on to 69.
    static constexpr int kMinQp = 14;
    static constexpr int kMaxQp = 54;
    static constexpr int kStartQp = 30;
    // A key frame aims at this many frames' worth: VBV's eighth of a second at 60 fps holds
    // seven, and the pacer spreads what it gets over its frame interval.
    static constexpr double kKeyFrameShare = 3.0;

    // With the picture's size the first key frame's QP comes from a model of a busy desktop
    // (about 5.6 bytes a pixel at QP 0, halving every 5 QPs) instead of kStartQp: at a few
    // Mbit/s kStartQp makes the first frame thirty frames' worth.
    explicit FrameSizeController(double target_bytes, double pixels = 0);

    // The bitrate changed: the next frame aims at the new size. What was spent beyond the old
    // target is kept, within two frames of the new one, so a cut is not delayed by it.
    void set_target(double target_bytes);
    double target() const { return target_; }

    int next_qp(bool keyframe) const;
    // What the picture encoded at `qp` came to.
    void done(double bytes, int qp, bool keyframe);

    // Bytes spent beyond the target so far (negative: under it).
    double excess() const { return excess_; }

private:
    double clamp_qp(double qp, bool keyframe) const;

    double target_;
    double excess_ = 0;
    double a_ = 0;
    double b_ = 0.2;
    double key_gain_ = 1.0;  // log2 of a key frame's size over a predicted frame's at one QP
    bool known_ = false;
    bool key_known_ = false;
    bool seen_ = false;
    bool predicted_seen_ = false;
    // The last predicted frame's: steps and the slope are taken between those, never across a
    // key frame, whose QP and size say little about the next frame's.
    int last_qp_ = kStartQp;
    double last_size_ = 0;
};

}  // namespace qv
