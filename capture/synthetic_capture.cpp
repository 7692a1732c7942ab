#include "capture/synthetic_capture.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"

namespace qv {

namespace {

// Bytes in pixel order (blue, green, red).
constexpr std::array<std::array<uint8_t, 3>, 8> kBars = {{
    {200, 200, 200},
    {200, 200, 0},
    {0, 200, 200},
    {0, 200, 0},
    {200, 0, 200},
    {200, 0, 0},
    {0, 0, 200},
    {25, 25, 25},
}};

void fill_rect(std::vector<uint8_t>& data, uint32_t width, uint32_t height, uint64_t x0, uint64_t y0,
               uint64_t w, uint64_t h, uint8_t value) {
    uint64_t x1 = std::min<uint64_t>(x0 + w, width);
    uint64_t y1 = std::min<uint64_t>(y0 + h, height);
    for (uint64_t y = y0; y < y1; ++y) {
        uint8_t* row = data.data() + y * width * 4;
        for (uint64_t x = x0; x < x1; ++x) {
            row[x * 4 + 0] = value;
            row[x * 4 + 1] = value;
            row[x * 4 + 2] = value;
        }
    }
}

// Bounces 0..range and back with `step` pixels per frame.
uint64_t bounce(uint64_t t, uint64_t step, uint64_t range) {
    if (range == 0) return 0;
    uint64_t p = (step * t) % (2 * range);
    return p <= range ? p : 2 * range - p;
}

}  // namespace

bool SyntheticCapture::init() {
    if (width_ < 1 || width_ > kMaxSide || height_ < 1 || height_ > kMaxSide) {
        QV_LOG_ERROR("SyntheticCapture: bad size %ux%u", width_, height_);
        base_.clear();
        return false;
    }
    base_.assign(size_t(width_) * height_ * 4, 0);
    const uint32_t bar_width = std::max<uint32_t>(1, width_ / 8);
    for (uint32_t y = 0; y < height_; ++y) {
        const uint32_t shade = 255 - (60 * uint64_t(y)) / height_;
        uint8_t* row = base_.data() + size_t(y) * width_ * 4;
        for (uint32_t x = 0; x < width_; ++x) {
            const auto& bar = kBars[std::min<uint32_t>(x / bar_width, 7)];
            row[x * 4 + 0] = uint8_t(bar[0] * shade / 255);
            row[x * 4 + 1] = uint8_t(bar[1] * shade / 255);
            row[x * 4 + 2] = uint8_t(bar[2] * shade / 255);
            row[x * 4 + 3] = 255;
        }
    }
    counter_ = 0;
    QV_LOG_INFO("SyntheticCapture: %ux%u test pattern", width_, height_);
    return true;
}

int SyntheticCapture::capture_frame(CapturedFrame& frame) {
    if (base_.empty()) return 1;
    const uint64_t t = counter_++;
    frame.data.resize(base_.size());
    std::memcpy(frame.data.data(), base_.data(), base_.size());
    frame.width = width_;
    frame.height = height_;

    const uint64_t box_w = width_ / 8;
    const uint64_t box_h = height_ / 8;
    const uint64_t box_x = bounce(t, 5, width_ - box_w);
    const uint64_t box_y = bounce(t, 3, height_ - box_h);
    fill_rect(frame.data, width_, height_, box_x, box_y, box_w, box_h, 255);

    for (uint32_t b = 0; b < 32; ++b) {
        const bool bit = (t >> b) & 1;
        fill_rect(frame.data, width_, height_, uint64_t(8) * b, 0, 8, 8, bit ? 255 : 0);
    }
    frame.timestamp = uint64_t(monotonic_us());
    return 0;
}

}  // namespace qv
