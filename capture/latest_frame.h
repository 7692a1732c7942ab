#pragma once
// The newest picture PipeWire delivered, kept as tightly packed BGRA for capture_frame.
// Written on PipeWire's thread, read on the session's; everything sits behind one lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "capture/capture.h"

namespace qv {

// Byte order of the 32-bit pixels the compositor sends; the fourth byte is padding.
enum class PixelOrder { Bgrx, Rgbx };

class LatestFrame {
public:
    // A new size (zero or unchanged sizes are ignored) gives an all-zero picture and clears the
    // arrived flag. The order applies to every later frame, even when the size is unchanged.
    void on_format(uint32_t width, uint32_t height, PixelOrder order);
    // One buffer's pixels: rows `stride` bytes apart, `size` bytes in all. Repacked to
    // width * 4 bytes a row; rows the buffer does not reach become zeros. RGBx becomes BGRA.
    // A stride of 0 means tightly packed rows.
    void on_frame(const uint8_t* bytes, size_t stride, size_t size);
    // 1 with empty data before any format; else 0 with the latest picture (the same one again
    // until a new frame arrives). The timestamp is 0: PipeWire's clock is not ours. Once the
    // source is lost: kCaptureSourceLost, the frame untouched.
    int copy_to(CapturedFrame& frame) const;
    // The stream ended for good (its node gone, the portal session closed). True only for the
    // first call, so that its caller logs the cause once.
    bool mark_lost();
    bool lost() const;
    // Back to no format, no picture and not lost.
    void clear();

    bool frame_arrived() const;
    uint64_t frames_received() const;
    uint32_t width() const;
    uint32_t height() const;

private:
    void copy_pixels(const uint8_t* src, uint8_t* dst, size_t bytes) const;

    mutable std::mutex mutex_;
    std::vector<uint8_t> pixels_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    PixelOrder order_ = PixelOrder::Bgrx;
    uint64_t frames_ = 0;
    bool arrived_ = false;
    // Apart from the lock: the session asks every frame, and PipeWire's thread holds the lock
    // for a whole copy.
    std::atomic<bool> lost_{false};
};

}  // namespace qv
