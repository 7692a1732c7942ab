#include "capture/latest_frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/log.h"

namespace qv {

void LatestFrame::on_format(uint32_t width, uint32_t height, PixelOrder order) {
    std::lock_guard lock(mutex_);
    order_ = order;
    if (width == 0 || height == 0 || (width == width_ && height == height_)) return;
    width_ = width;
    height_ = height;
    pixels_.assign(size_t(width) * height * 4, 0);
    arrived_ = false;
    QV_LOG_INFO("PortalCapture: negotiated %ux%u %s", width, height,
                order == PixelOrder::Rgbx ? "RGBx" : "BGRx");
}

void LatestFrame::copy_pixels(const uint8_t* src, uint8_t* dst, size_t bytes) const {
    if (order_ == PixelOrder::Bgrx) {
        std::memcpy(dst, src, bytes);
        return;
    }
    const size_t whole = bytes / 4 * 4;
    for (size_t i = 0; i < whole; i += 4) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
        dst[i + 3] = src[i + 3];
    }
    std::memcpy(dst + whole, src + whole, bytes - whole);
}

void LatestFrame::on_frame(const uint8_t* bytes, size_t stride, size_t size) {
    std::lock_guard lock(mutex_);
    if (width_ == 0 || !bytes) return;
    const size_t row = size_t(width_) * 4;
    if (stride == 0) stride = row;
    uint8_t* out = pixels_.data();
    size_t written = 0;
    if (stride == row) {
        written = std::min(pixels_.size(), size);
        copy_pixels(bytes, out, written);
    } else {
        for (uint32_t y = 0; y < height_; ++y) {
            const size_t start = size_t(y) * stride;
            if (start >= size) break;
            const size_t take = std::min(row, size - start);
            copy_pixels(bytes + start, out + written, take);
            written += take;
            if (take < row) break;
        }
    }
    std::fill(pixels_.begin() + ptrdiff_t(written), pixels_.end(), uint8_t(0));
    ++frames_;
    arrived_ = true;
}

int LatestFrame::copy_to(CapturedFrame& frame) const {
    if (lost_.load()) return kCaptureSourceLost;
    std::lock_guard lock(mutex_);
    frame.width = width_;
    frame.height = height_;
    frame.timestamp = 0;
    if (width_ == 0) {
        frame.data.clear();
        return 1;
    }
    frame.data.assign(pixels_.begin(), pixels_.end());
    return 0;
}

bool LatestFrame::mark_lost() { return !lost_.exchange(true); }

bool LatestFrame::lost() const { return lost_.load(); }

void LatestFrame::clear() {
    std::lock_guard lock(mutex_);
    lost_.store(false);
    pixels_.clear();
    pixels_.shrink_to_fit();
    width_ = height_ = 0;
    order_ = PixelOrder::Bgrx;
    frames_ = 0;
    arrived_ = false;
}

bool LatestFrame::frame_arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
}

uint64_t LatestFrame::frames_received() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

uint32_t LatestFrame::width() const {
    std::lock_guard lock(mutex_);
    return width_;
}

uint32_t LatestFrame::height() const {
    std::lock_guard lock(mutex_);
    return height_;
}

}  // namespace qv
