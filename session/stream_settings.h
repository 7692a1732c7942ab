#pragma once
// What the launcher asked for in its handshake, turned into what the session streams.
#include <cstdint>

#include "core/options.h"

namespace qv {

struct StreamSettings {
    VideoCodec codec = VideoCodec::H264;  // H264 or HEVC, never AV1
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t bitrate_kbps = 0;
    bool av1_refused = false;  // the launcher asked for AV1 and gets H.264
};

inline constexpr int32_t kMinDimension = 16;
inline constexpr int32_t kMaxDimension = 4096;
static_assert(kMinDimension % 2 == 0 && kMaxDimension % 2 == 0);
inline constexpr int32_t kMinFps = 1;
inline constexpr int32_t kMaxFps = 120;
inline constexpr int32_t kMinBitrateKbps = 200;
inline constexpr int32_t kMaxBitrateKbps = 200000;

// Codec 1 is HEVC, anything else H.264 (2 = AV1 is refused); sizes, rate and bitrate clamped,
// then the size rounded down to even.
StreamSettings choose_stream_settings(int32_t codec, int32_t width, int32_t height, int32_t fps,
                                      int32_t bitrate_kbps);

// A mid-session bitrate request gets the handshake's limits too.
uint32_t clamp_bitrate_kbps(int32_t bitrate_kbps);

// "HEVC" or "H.264".
const char* codec_label(VideoCodec codec);

}  // namespace qv
