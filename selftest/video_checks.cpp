// Group [4]: a real capture, encode and packetize chain on the synthetic pattern.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "capture/synthetic_capture.h"
#include "net/packetizer.h"
#include "selftest/selftest_groups.h"

namespace qv {
namespace {

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr uint32_t kFps = 30;
constexpr uint32_t kTurns = 10;

bool starts_with_start_code(const std::vector<uint8_t>& d) {
    return (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
           (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

}  // namespace

bool open_video_encoder(VideoEncoder& encoder, const EncoderSettings& settings) {
    return encoder.init(settings);
}

void check_capture_encode(CheckReport& report, const EncoderOpener& open_encoder) {
    report.line("[4] synthetic capture → H.264 encode → packetize");
    SyntheticCapture capture(kWidth, kHeight);
    report.check(capture.init(), "synthetic capture init");

    VideoEncoder encoder;
    const EncoderSettings settings{
        uint32_t(VideoCodec::H264), uint32_t(EncoderBackend::Software), kWidth, kHeight, kFps, 2000};
    if (!report.check(open_encoder(encoder, settings), "software H.264 encoder init (libx264)")) {
        report.detail("FFmpeg could not open libx264; run with -v to see why on stderr");
        return;
    }
    report.info("encoder: %s", encoder.encoder_name().c_str());

    std::vector<EncodedFrame> outputs;
    CapturedFrame picture;
    uint32_t turn = 0;
    const char* failed_step = nullptr;
    for (; turn < kTurns; ++turn) {
        if (capture.capture_frame(picture) != 0) {
            failed_step = "capture";
            break;
        }
        EncodedFrame out;
        out.frame_id = turn;
        if (!encoder.encode_bgra(picture.data, picture.width, picture.height,
                                 uint64_t(turn) * 1'000'000 / kFps, out)) {
            failed_step = "encode";
            break;
        }
        if (!out.data.empty()) outputs.push_back(std::move(out));
    }
    if (!report.check(!failed_step, "10 synthetic frames encoded"))
        report.detail("the %s of frame %u failed", failed_step, turn);

    const bool keyframe =
        std::any_of(outputs.begin(), outputs.end(), [](const EncodedFrame& f) { return f.keyframe; });
    if (!report.check(keyframe, "an IDR/keyframe was produced"))
        report.detail("%zu encoded frames, none marked as a key frame", outputs.size());
    const bool annex_b = std::any_of(outputs.begin(), outputs.end(),
                                     [](const EncodedFrame& f) { return starts_with_start_code(f.data); });
    if (!report.check(annex_b, "bitstream is Annex-B (start codes present)"))
        report.detail("%zu encoded frames, none starting with 00 00 01 or 00 00 00 01", outputs.size());

    const Packetizer packetizer;
    std::vector<OutgoingPacket> packets;
    for (const EncodedFrame& f : outputs)
        packetizer.packetize(FrameRef{f.data, f.frame_id, f.capture_timestamp, f.keyframe}, kVideoStream,
                             packets);
    if (!report.check(!packets.empty(), "packetizer produced UDP datagrams"))
        report.detail("no packet from %zu encoded frames", outputs.size());
}

}  // namespace qv
