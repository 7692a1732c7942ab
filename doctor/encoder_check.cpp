#include "doctor/encoder_check.h"

#include <unistd.h>

#include <algorithm>
#include <span>
#include <vector>

#include "core/clock.h"
#include "encode/video_encoder.h"

namespace qv::doctor {
namespace {

constexpr uint32_t kTestWidth = 1920;
constexpr uint32_t kTestHeight = 1080;
constexpr uint32_t kTestFps = 60;
constexpr size_t kDistinctPictures = 4;  // cycled; each differs from the next everywhere

std::span<const EncoderLadderEntry> ladder_for(VideoCodec codec) {
    if (codec == VideoCodec::HEVC) return kHevcLadder;
    return kH264Ladder;
}

const char* requested_name(EncoderBackend b) {
    switch (b) {
        case EncoderBackend::Nvenc:
            return "nvenc";
        case EncoderBackend::Vaapi:
            return "vaapi";
        case EncoderBackend::X264:
            return "x264";
        case EncoderBackend::Auto:
            break;
    }
    return "auto";
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

EncoderSettings settings_for(const EncoderCheckSetup& setup, EncoderBackend backend, const StreamSize& size) {
    EncoderSettings s;
    s.codec = uint32_t(setup.codec);
    s.backend = uint32_t(backend);
    s.width = size.width;
    s.height = size.height;
    s.fps = size.fps;
    s.bitrate_kbps = setup.bitrate_kbps;
    return s;
}

// Colour bars that move a few pixels each picture, under noise that is new in every picture.
std::vector<std::vector<uint8_t>> moving_pictures() {
    std::vector<std::vector<uint8_t>> pictures(kDistinctPictures);
    uint32_t noise = 0x9e3779b9u;
    for (size_t n = 0; n < pictures.size(); ++n) {
        std::vector<uint8_t>& p = pictures[n];
        p.resize(size_t(kTestWidth) * kTestHeight * 4);
        for (uint32_t y = 0; y < kTestHeight; ++y) {
            for (uint32_t x = 0; x < kTestWidth; ++x) {
                noise ^= noise << 13;
                noise ^= noise >> 17;
                noise ^= noise << 5;
                const uint32_t bar = ((x + uint32_t(n) * 24) / 240) % 8;
                uint8_t* px = &p[(size_t(y) * kTestWidth + x) * 4];
                const int grain = int(noise & 31) - 16;
                px[0] = uint8_t(std::clamp(int((bar & 1) ? 200 : 40) + grain, 0, 255));
                px[1] = uint8_t(
                    std::clamp(int((bar & 2) ? 200 : 40) + int(y * 64 / kTestHeight) + grain, 0, 255));
                px[2] = uint8_t(std::clamp(int((bar & 4) ? 200 : 40) + grain, 0, 255));
                px[3] = 255;
            }
        }
    }
    return pictures;
}

struct Run {
    bool ok = false;
    uint64_t frames = 0;
    double seconds = 0;
    double ms_per_frame = 0;
};

// Pictures back to back for `seconds`: how long one takes on average.
Run encode_for(VideoEncoder& encoder, const std::vector<std::vector<uint8_t>>& pictures, double seconds) {
    Run run;
    EncodedFrame out;
    const int64_t start = monotonic_us();
    const int64_t end = start + int64_t(seconds * 1e6);
    while (monotonic_us() < end || run.frames == 0) {
        out.data.clear();
        const auto& picture = pictures[run.frames % pictures.size()];
        if (!encoder.encode_bgra(picture, kTestWidth, kTestHeight, uint64_t(monotonic_us()), out)) return run;
        ++run.frames;
    }
    run.seconds = double(monotonic_us() - start) / 1e6;
    run.ms_per_frame = run.seconds * 1000.0 / double(run.frames);
    run.ok = true;
    return run;
}

Run measure(const EncoderCheckSetup& setup, EncoderBackend backend, const StreamSize& size,
            const std::vector<std::vector<uint8_t>>& pictures, double seconds) {
    VideoEncoder encoder;
    if (!encoder.init(settings_for(setup, backend, size))) return {};
    Run run = encode_for(encoder, pictures, seconds);
    encoder.shutdown();
    return run;
}

}  // namespace

bool holds_rate(double ms_per_frame, uint32_t fps) { return fps > 0 && ms_per_frame <= 0.9 * 1000.0 / fps; }

EncoderLadderFinding check_encoder_ladder(const EncoderCheckSetup& setup) {
    EncoderLadderFinding f;
    f.codec = setup.codec == VideoCodec::HEVC ? "hevc" : "h264";
    f.requested = requested_name(setup.requested);
    f.nvidia_present = exists(setup.nvidia_device);
    const StreamSize size{kTestWidth, kTestHeight, kTestFps};
    for (const EncoderLadderEntry& entry : ladder_for(setup.codec)) {
        EncoderRung rung;
        rung.name = entry.name;
        rung.backend = entry.backend;
        const std::string device = entry.backend == EncoderBackend::Nvenc   ? setup.nvidia_device
                                   : entry.backend == EncoderBackend::Vaapi ? setup.render_node
                                                                            : std::string();
        if (setup.requested != EncoderBackend::Auto && setup.requested != entry.backend) {
            rung.state = EncoderRung::State::NotTried;
        } else if (!device.empty() && !exists(device)) {
            // Without its device a hardware encoder cannot open; no driver library is loaded for it.
            rung.state = EncoderRung::State::NoDevice;
            rung.failure = {EncoderOpenFailure::Kind::NoDevice, device};
        } else {
            VideoEncoder encoder;
            encoder.init(settings_for(setup, entry.backend, size));
            rung.state = encoder.is_open() ? EncoderRung::State::Opened : EncoderRung::State::Failed;
            rung.failure = encoder.open_failure();
            encoder.shutdown();
        }
        f.rungs.push_back(std::move(rung));
    }
    return f;
}

EncoderSpeedFinding check_encoder_speed(const EncoderCheckSetup& setup, const EncoderLadderFinding& ladder) {
    EncoderSpeedFinding f;
    const auto chosen = ladder.chosen();
    if (!chosen) return f;
    const EncoderRung& rung = ladder.rungs[*chosen];
    f.encoder = rung.name;
    const auto pictures = moving_pictures();
    const Run full = measure(setup, rung.backend, f.tested, pictures, setup.speed_seconds);
    if (!full.ok) return f;
    f.ran = true;
    f.frames = full.frames;
    f.seconds = full.seconds;
    f.ms_per_frame = full.ms_per_frame;
    f.frames_per_second = 1000.0 / full.ms_per_frame;
    f.holds = holds_rate(full.ms_per_frame, f.tested.fps);
    if (f.holds) return f;
    const auto fallback = fallback_that_holds(full.ms_per_frame, [&](const StreamSize& size) {
        const Run run = measure(setup, rung.backend, size, pictures, setup.fallback_seconds);
        return run.ok ? run.ms_per_frame : -1.0;
    });
    if (fallback) {
        f.best = fallback->size;
        f.best_ms_per_frame = fallback->ms_per_frame;
    }
    return f;
}

std::optional<Fallback> fallback_that_holds(double ms_full_size,
                                            const std::function<double(const StreamSize&)>& measure) {
    // Smaller pictures at 60 first (players feel the rate more than the size), then 30.
    const StreamSize kAt60[] = {{1600, 900, 60}, {1280, 720, 60}};
    double ms_720 = -1;
    for (const StreamSize& size : kAt60) {
        const double ms = measure(size);
        if (size.height == 720) ms_720 = ms;
        if (ms > 0 && holds_rate(ms, size.fps)) return Fallback{size, ms};
    }
    if (holds_rate(ms_full_size, 30)) return Fallback{{kTestWidth, kTestHeight, 30}, ms_full_size};
    if (ms_720 > 0 && holds_rate(ms_720, 30)) return Fallback{{1280, 720, 30}, ms_720};
    return std::nullopt;
}

}  // namespace qv::doctor
