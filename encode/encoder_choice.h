#pragma once
// Which codec and which encoder backend the owner asked for (--codec, --encoder); the encoder
// turns them into its ladder.
#include <cstdint>

namespace qv {

// Software: libx264 for H.264, libx265 for HEVC.
enum class EncoderBackend : int32_t { Auto = 0, Nvenc = 1, Vaapi = 2, Software = 3 };
enum class VideoCodec : int32_t { H264 = 0, HEVC = 1, AV1 = 2 };

// How the software H.264 rung holds the bitrate (--rate-control): a QP per picture from the
// agent's frame-size controller through libx264's own API, or x264's VBV through libavcodec.
// HEVC's libx265 and the hardware rungs keep their own rate control either way.
enum class SoftwareRateControl : int32_t { FrameQp = 0, Vbv = 1 };

}  // namespace qv
