#pragma once
// What the launcher asked for in its handshake, turned into what the session streams.
#include <cstdint>
#include <string>

#include "encode/encoder_choice.h"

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

// What the platform allows a session (its prepare_session constraints): ceilings for what the
// launcher asks, so that a platform can sell plans. 0: no ceiling.
struct StreamCeilings {
    VideoCodec best_codec = VideoCodec::HEVC;  // H264: an HEVC request streams H.264
    uint32_t max_width = 0;
    uint32_t max_height = 0;
    uint32_t max_fps = 0;
    uint32_t max_bitrate_kbps = 0;
};

// From the constraint texts: codec "hevc" allows HEVC, anything else H.264 only; a resolution
// that is not "<w>x<h>" sets no size ceiling.
StreamCeilings stream_ceilings(const std::string& codec, const std::string& resolution, uint32_t max_fps,
                               uint32_t max_bitrate_kbps);

// The settings lowered to the ceilings (a size scaled down whole, so the picture keeps its
// shape); `lowered` says what changed, "" when nothing did.
StreamSettings within_ceilings(StreamSettings settings, const StreamCeilings& ceilings, std::string& lowered);

// A mid-session bitrate under the ceiling as well.
uint32_t bitrate_within(uint32_t bitrate_kbps, const StreamCeilings& ceilings);

// "HEVC" or "H.264".
const char* codec_label(VideoCodec codec);

}  // namespace qv
