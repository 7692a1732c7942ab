#pragma once
// Encoders: every rung of the ladder for the codec at the size and rate this PC offers
// (--width, --height, --fps), opened and given a few pictures, or why not: a hardware encoder
// that opens but cannot encode is no rung a session can stand on. Then two seconds of moving
// content (bars that scroll under fresh noise every picture, about as hard as a busy desktop) at
// that size through the rung a session would take: the time a picture takes and the rate that
// gives, and when that does not hold, the largest size and rate that does.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "doctor/check.h"
#include "encode/video_encoder.h"

namespace qv::doctor {

// Encoders: every rung of the ladder for the codec, opened and encoding, or why not.
struct EncoderRung {
    std::string name;  // FFmpeg's name: "h264_nvenc", "h264_vaapi", "libx264"
    EncoderBackend backend = EncoderBackend::Software;
    enum class State : uint8_t {
        Opened,        // opened, and encoded its first pictures
        NotTried,      // --encoder names another
        NoDevice,      // its device is missing
        Failed,        // did not open
        EncodeFailed,  // opened, but failed its first pictures (detail: FFmpeg's words)
    };
    State state = State::Failed;
    EncoderOpenFailure failure;  // Failed, EncodeFailed: FFmpeg's reason; NoDevice: the device path
};
struct EncoderLadderFinding {
    std::string codec = "h264";      // "h264" or "hevc"
    std::string requested = "auto";  // --encoder
    std::vector<EncoderRung> rungs;
    bool nvidia_present = false;  // /dev/nvidiactl exists: NVENC ought to open
    // The rung a session would take: the first that opened and encoded; nothing when none did.
    std::optional<size_t> chosen() const;

    static constexpr const char* kKey = "encoders";
    static std::string name(Lang l);
    static EncoderLadderFinding run(const CheckInputs& in, const Report& so_far);
    Verdict verdict() const;
    std::string found(Lang l) const;
    std::string fix(Lang l) const;
    nlohmann::json facts() const;
};

// Encoder speed: two seconds of moving content at the size and rate this PC offers through the
// rung a session would take (the Encoders check's choice, which runs before it).
struct StreamSize {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
};
struct EncoderSpeedFinding {
    bool ran = false;  // false when no encoder opened, or it failed during the run
    std::string encoder;
    std::string failure;  // the chosen encoder stopped encoding during the run: FFmpeg's words
    StreamSize tested{1920, 1080, 60};
    StreamSize smallest{1280, 720, 30};  // the last size and rate tried when `tested` does not hold
    uint64_t frames = 0;
    double seconds = 0;
    double ms_per_frame = 0;
    double frames_per_second = 0;    // as fast as it goes, unpaced
    bool holds = false;              // the tested size and rate
    std::optional<StreamSize> best;  // what holds instead, when `holds` is false
    std::optional<double> best_ms_per_frame;

    static constexpr const char* kKey = "encoder_speed";
    static std::string name(Lang l);
    static EncoderSpeedFinding run(const CheckInputs& in, const Report& so_far);
    Verdict verdict() const;
    std::string found(Lang l) const;
    std::string fix(Lang l) const;
    nlohmann::json facts() const;
};

struct EncoderCheckSetup {
    VideoCodec codec = VideoCodec::H264;
    EncoderBackend requested = EncoderBackend::Auto;  // --encoder
    SoftwareRateControl rate_control = SoftwareRateControl::FrameQp;  // --rate-control
    uint32_t bitrate_kbps = 15000;
    StreamSize offered{1920, 1080, 60};  // --width, --height, --fps
    std::string nvidia_device = "/dev/nvidiactl";
    std::string render_node = "/dev/dri/renderD128";
    size_t probe_pictures = 3;      // each rung that opens encodes this many
    double speed_seconds = 2.0;     // the run at the offered size
    double fallback_seconds = 0.5;  // each smaller size or rate, when the offered one does not hold
    EncoderSeams seams;             // tests: a fault in the codec's intake of pictures
};

EncoderLadderFinding check_encoder_ladder(const EncoderCheckSetup& setup);
EncoderSpeedFinding check_encoder_speed(const EncoderCheckSetup& setup, const EncoderLadderFinding& ladder);

// What holds when the offered size and rate do not: smaller sizes at the offered rate first
// (players feel the rate more than the size), then the same sizes at 60 and 30 where those are
// lower; the sizes are the offered one and those of 1920x1080, 1600x900, 1280x720 below it. The
// first whose picture time holds its rate. `measure` gives the milliseconds a picture of a size
// takes (negative: it could not be measured); each size is measured once, the offered one not
// at all (`ms_offered`).
struct Fallback {
    StreamSize size;
    double ms_per_frame = 0;
};
std::optional<Fallback> fallback_that_holds(const StreamSize& offered, double ms_offered,
                                            const std::function<double(const StreamSize&)>& measure);
// The last of those candidates: what "not even ... holds" names.
StreamSize smallest_fallback(const StreamSize& offered);

// A picture holds `fps` when it takes at most 90% of the frame time: the rest is capture,
// sealing and sending.
bool holds_rate(double ms_per_frame, uint32_t fps);

}  // namespace qv::doctor
