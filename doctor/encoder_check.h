#pragma once
// Encoders: every rung of the ladder for the codec, opened or why not; then two seconds of
// 1920x1080@60 moving content (bars that scroll under fresh noise every picture, about as hard
// as a busy desktop) through the rung a session would take: the time a picture takes and the
// rate that gives, and when 1080p60 does not hold, the largest size and rate that does.
#include <functional>
#include <optional>
#include <string>

#include "core/options.h"
#include "doctor/findings.h"

namespace qv::doctor {

struct EncoderCheckSetup {
    VideoCodec codec = VideoCodec::H264;
    EncoderBackend requested = EncoderBackend::Auto;  // --encoder
    uint32_t bitrate_kbps = 15000;
    std::string nvidia_device = "/dev/nvidiactl";
    std::string render_node = "/dev/dri/renderD128";
    double speed_seconds = 2.0;     // the 1080p60 run
    double fallback_seconds = 0.5;  // each smaller size, when 1080p60 does not hold
};

EncoderLadderFinding check_encoder_ladder(const EncoderCheckSetup& setup);
EncoderSpeedFinding check_encoder_speed(const EncoderCheckSetup& setup, const EncoderLadderFinding& ladder);

// What holds when the full size at 60 does not: 1600x900@60, 1280x720@60, 1920x1080@30,
// 1280x720@30, the first whose picture time holds its rate. `measure` gives the milliseconds a
// picture of a size takes (negative: it could not be measured); each size is measured once.
struct Fallback {
    StreamSize size;
    double ms_per_frame = 0;
};
std::optional<Fallback> fallback_that_holds(double ms_full_size,
                                            const std::function<double(const StreamSize&)>& measure);

// A picture holds `fps` when it takes at most 90% of the frame time: the rest is capture,
// sealing and sending.
bool holds_rate(double ms_per_frame, uint32_t fps);

}  // namespace qv::doctor
