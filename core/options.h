#pragma once
// The parsed command line: filled once by main, then read-only (sessions get it by reference).
#include <cstdint>
#include <string>

namespace qv {

// The six ports port_base+0 ... +5 must all exist.
inline constexpr uint32_t kMinPortBase = 1;
inline constexpr uint32_t kMaxPortBase = 65530;

// Software: libx264 for H.264, libx265 for HEVC.
enum class EncoderBackend : int32_t { Auto = 0, Nvenc = 1, Vaapi = 2, Software = 3 };
enum class VideoCodec : int32_t { H264 = 0, HEVC = 1, AV1 = 2 };

struct Options {
    std::string saas_url;
    std::string token;
    std::string token_sha256;
    std::string display;
    std::string capture = "auto";
    uint16_t port_base = 47998;
    EncoderBackend encoder = EncoderBackend::Auto;
    VideoCodec codec = VideoCodec::H264;
    uint32_t bitrate_kbps = 15000;
    uint32_t fps = 60;
    uint32_t reconnect_grace_s = 60;
    uint32_t width = 1920;
    uint32_t height = 1080;
    bool audio = false;
    bool audio_parity = false;
    bool media_rfi = false;
    bool adaptive_bitrate = false;  // the launcher's bitrate becomes a ceiling the link decides under
    bool input = true;
    bool selftest = false;
    bool doctor = false;         // check the PC, print the report, exit
    bool doctor_json = false;    // the report as one JSON object
    bool doctor_portal = false;  // the doctor may open the screen-sharing dialog
};

}  // namespace qv
