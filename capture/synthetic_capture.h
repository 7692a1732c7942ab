#pragma once
// A moving test pattern for headless runs and the self-test: eight shaded colour bars, a white
// box bouncing across them and a strip at the top that spells the frame number in 8x8 blocks.
#include <cstdint>
#include <vector>

#include "capture/capture.h"

namespace qv {

class SyntheticCapture : public ICapture {
public:
    static constexpr uint32_t kMaxSide = 8192;

    SyntheticCapture(uint32_t width, uint32_t height) : width_(width), height_(height) {}

    // Sizes outside 1..8192 fail with "SyntheticCapture: bad size WxH".
    bool init() override;
    // Always 0 once init succeeded (1 before).
    int capture_frame(CapturedFrame& frame) override;
    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }
    void shutdown() override {}

    // The bars without box and strip, drawn once by init.
    const std::vector<uint8_t>& base_picture() const { return base_; }
    uint64_t frames() const { return counter_; }

private:
    uint32_t width_;
    uint32_t height_;
    uint64_t counter_ = 0;
    std::vector<uint8_t> base_;
};

}  // namespace qv
