#pragma once
#include <cstdint>
#include <vector>

namespace qv {

// One access unit as the encoder handed it out.
struct EncodedFrame {
    std::vector<uint8_t> data;     // Annex-B (start codes)
    uint32_t frame_id = 0;         // set by the session before encoding; the encoder leaves it
    uint64_t capture_timestamp = 0;  // microseconds, of the picture that produced it
    uint64_t encode_timestamp = 0;   // monotonic microseconds when the encoder handed it out
    bool keyframe = false;
    uint32_t width = 0;  // encode size
    uint32_t height = 0;
};

}  // namespace qv
