#include "session/stream_settings.h"

#include <algorithm>
#include <cstdio>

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

StreamCeilings stream_ceilings(const std::string& codec, const std::string& resolution, uint32_t max_fps,
                               uint32_t max_bitrate_kbps) {
    StreamCeilings c;
    c.best_codec = codec == "hevc" ? VideoCodec::HEVC : VideoCodec::H264;
    unsigned w = 0, h = 0;
    char rest = 0;
    if (std::sscanf(resolution.c_str(), "%ux%u%c", &w, &h, &rest) == 2 && w > 0 && h > 0) {
        c.max_width = w;
        c.max_height = h;
    }
    c.max_fps = max_fps;
    c.max_bitrate_kbps = max_bitrate_kbps;
    return c;
}

namespace {

void note(std::string& lowered, const char* what, uint32_t from, uint32_t to, const char* unit) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%s %u -> %u%s", lowered.empty() ? "" : ", ", what, from, to, unit);
    lowered += text;
}

}  // namespace

StreamSettings within_ceilings(StreamSettings s, const StreamCeilings& c, std::string& lowered) {
    lowered.clear();
    if (s.codec == VideoCodec::HEVC && c.best_codec == VideoCodec::H264) {
        s.codec = VideoCodec::H264;
        lowered = "codec HEVC -> H.264";
    }
    if (c.max_width > 0 && c.max_height > 0 && (s.width > c.max_width || s.height > c.max_height)) {
        // Whichever side is further over sets the scale for both.
        uint64_t w = c.max_width, h = c.max_height;
        if (uint64_t(s.width) * c.max_height > uint64_t(s.height) * c.max_width)
            h = uint64_t(s.height) * c.max_width / s.width;
        else
            w = uint64_t(s.width) * c.max_height / s.height;
        const uint32_t new_w = std::max(uint32_t(w) & ~1u, uint32_t(kMinDimension));
        const uint32_t new_h = std::max(uint32_t(h) & ~1u, uint32_t(kMinDimension));
        char text[96];
        std::snprintf(text, sizeof text, "%ssize %ux%u -> %ux%u", lowered.empty() ? "" : ", ", s.width, s.height,
                      new_w, new_h);
        lowered += text;
        s.width = new_w;
        s.height = new_h;
    }
    if (c.max_fps > 0 && s.fps > c.max_fps) {
        note(lowered, "fps", s.fps, c.max_fps, "");
        s.fps = c.max_fps;
    }
    const uint32_t bitrate = bitrate_within(s.bitrate_kbps, c);
    if (bitrate != s.bitrate_kbps) {
        note(lowered, "bitrate", s.bitrate_kbps, bitrate, " kbit/s");
        s.bitrate_kbps = bitrate;
    }
    return s;
}

uint32_t bitrate_within(uint32_t bitrate_kbps, const StreamCeilings& c) {
    if (c.max_bitrate_kbps == 0 || bitrate_kbps <= c.max_bitrate_kbps) return bitrate_kbps;
    // The encoder's own floor stays: a ceiling below it streams at the floor.
    return std::max(c.max_bitrate_kbps, uint32_t(kMinBitrateKbps));
}

const char* codec_label(VideoCodec codec) { return codec == VideoCodec::HEVC ? "HEVC" : "H.264"; }

}  // namespace qv
