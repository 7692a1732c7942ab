#include "session/stream_settings.h"

#include <algorithm>

namespace qv {

StreamSettings choose_stream_settings(int32_t codec, int32_t width, int32_t height, int32_t fps,
                                      int32_t bitrate_kbps) {
    StreamSettings s;
    s.codec = codec == 1 ? VideoCodec::HEVC : VideoCodec::H264;
    s.av1_refused = codec == 2;
    // 4:2:0 encoders refuse odd sizes; the limits themselves are even, so rounding down stays inside.
    s.width = uint32_t(std::clamp(width, kMinDimension, kMaxDimension)) & ~1u;
    s.height = uint32_t(std::clamp(height, kMinDimension, kMaxDimension)) & ~1u;
    s.fps = uint32_t(std::clamp(fps, kMinFps, kMaxFps));
    s.bitrate_kbps = clamp_bitrate_kbps(bitrate_kbps);
    return s;
}

uint32_t clamp_bitrate_kbps(int32_t bitrate_kbps) {
    return uint32_t(std::clamp(bitrate_kbps, kMinBitrateKbps, kMaxBitrateKbps));
}

const char* codec_label(VideoCodec codec) { return codec == VideoCodec::HEVC ? "HEVC" : "H.264"; }

}  // namespace qv
