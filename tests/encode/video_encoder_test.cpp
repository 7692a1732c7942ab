#include "encode/video_encoder.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixfmt.h>
}

#include "capture/synthetic_capture.h"
#include "core/clock.h"
#include "tests/encode/test_decoder.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

constexpr uint32_t kH264 = 0;
constexpr uint32_t kHevc = 1;

constexpr uint32_t kFrameQp = uint32_t(SoftwareRateControl::FrameQp);
constexpr uint32_t kVbv = uint32_t(SoftwareRateControl::Vbv);

EncoderSettings software(uint32_t codec, uint32_t w, uint32_t h, uint32_t fps, uint32_t kbps,
                         uint32_t rate_control = kFrameQp) {
    return EncoderSettings{codec, 3, w, h, fps, kbps, rate_control};
}

const char* rate_control_name(uint32_t rate_control) {
    return rate_control == kVbv ? "VBV" : "a QP per picture";
}

const char* codec_name(uint32_t codec) { return codec == kHevc ? "HEVC" : "H.264"; }

bool is_idr(const std::vector<uint8_t>& au, uint32_t codec) {
    for (int t : test::nal_types(au, codec == kHevc))
        if (codec == kHevc ? (t == 19 || t == 20) : t == 5) return true;
    return false;
}

// Synthetic pictures of a fixed size; each call gives the next frame.
class Pictures {
public:
    Pictures(uint32_t w, uint32_t h) : cap_(w, h) { ok_ = cap_.init(); }
    bool ok() const { return ok_; }
    const CapturedFrame& next() {
        cap_.capture_frame(frame_);
        return frame_;
    }

private:
    SyntheticCapture cap_;
    CapturedFrame frame_;
    bool ok_ = false;
};

bool encode(VideoEncoder& enc, const CapturedFrame& f, EncodedFrame& out) {
    out.data.clear();
    out.keyframe = false;
    return enc.encode_bgra(f.data, f.width, f.height, f.timestamp, out);
}

bool hardware_present() { return access("/dev/dri/renderD128", F_OK) == 0 || access("/dev/nvidia0", F_OK) == 0; }

TEST(EncoderLabel, NamesTheBackendForTheBoard) {
    const std::pair<const char*, const char*> cases[] = {
        {"h264_nvenc", "NVENC"},        {"hevc_nvenc", "NVENC"},          {"h264_vaapi", "VA-API"},
        {"hevc_vaapi", "VA-API"},       {"libx264", "software (x264)"},   {"libx265", "software (x265)"},
        {"mpeg4", "mpeg4"},             {"", ""},
    };
    for (const auto& [name, label] : cases) EXPECT_EQ(encoder_label(name), label) << name;
}

TEST(VideoEncoder, LadderTriesOnlyTheRequestedBackends) {
    if (hardware_present()) GTEST_SKIP() << "this machine has a GPU device; the expectations assume none";
    struct Case {
        const char* what;
        uint32_t codec, backend;
        const char* opens;  // nullptr: init fails
        std::vector<const char*> warned;
        std::vector<const char*> never_mentioned;
    };
    const Case cases[] = {
        {"H.264 software", kH264, 3, "libx264", {}, {"nvenc", "vaapi", "libx265"}},
        {"HEVC software", kHevc, 3, "libx265", {}, {"nvenc", "vaapi", "libx264"}},
        {"H.264 auto", kH264, 0, "libx264", {"h264_nvenc", "h264_vaapi"}, {"hevc", "libx265"}},
        {"HEVC auto", kHevc, 0, "libx265", {"hevc_nvenc", "hevc_vaapi"}, {"h264", "libx264"}},
        {"H.264 VAAPI only", kH264, 2, nullptr, {"h264_vaapi"}, {"nvenc", "libx264"}},
        {"HEVC NVENC only", kHevc, 1, nullptr, {"hevc_nvenc"}, {"vaapi", "libx265"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        VideoEncoder enc;
        const EncoderSettings s{c.codec, c.backend, 320, 180, 30, 1000};
        EXPECT_EQ(enc.init(s), c.opens != nullptr) << log.text();
        const std::string text = log.text();
        for (const char* name : c.warned)
            EXPECT_EQ(log.count(std::string("[WARN ] VideoEncoder: ") + name + " unavailable — trying next backend"), 1)
                << text;
        EXPECT_EQ(log.count("[WARN ]"), int(c.warned.size())) << text;
        for (const char* word : c.never_mentioned) EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
        const bool tried_vaapi = std::any_of(c.warned.begin(), c.warned.end(),
                                             [](const char* n) { return std::string(n).find("vaapi") != std::string::npos; });
        EXPECT_EQ(log.count("[DEBUG] VideoEncoder: no VAAPI device (/dev/dri missing?)"), tried_vaapi ? 1 : 0) << text;
        if (c.opens) {
            EXPECT_TRUE(enc.is_open());
            EXPECT_EQ(enc.encoder_name(), c.opens);
            EXPECT_EQ(enc.backend_label(), encoder_label(c.opens));
            const std::string info = std::string("[INFO ] VideoEncoder: using ") + c.opens + " (" +
                                     (c.codec == kHevc ? "hevc" : "h264") + " 320x180 @30fps 1000kbps)";
            EXPECT_EQ(log.count(info), 1) << text;
            EXPECT_EQ(log.count("[ERROR]"), 0) << text;
        } else {
            EXPECT_FALSE(enc.is_open());
            EXPECT_EQ(enc.encoder_name(), "");
            EXPECT_EQ(log.count("[ERROR] VideoEncoder: no encoder available for codec " + std::to_string(c.codec)), 1)
                << text;
            Pictures pictures(320, 180);
            EncodedFrame out;
            EXPECT_FALSE(encode(enc, pictures.next(), out));
        }
    }
}

TEST(VideoEncoder, FirstPicturesGiveAnAnnexBKeyFrame) {
    for (uint32_t codec : {kH264, kHevc}) {
        SCOPED_TRACE(codec_name(codec));
        VideoEncoder enc;
        ASSERT_TRUE(enc.init(software(codec, 320, 180, 30, 1000)));
        Pictures pictures(320, 180);
        EncodedFrame out;
        out.frame_id = 4242;
        int key_at = -1;
        for (int i = 0; i < 10 && key_at < 0; ++i) {
            const CapturedFrame& f = pictures.next();
            const uint64_t before = uint64_t(monotonic_us());
            ASSERT_TRUE(encode(enc, f, out));
            if (out.data.empty()) continue;
            EXPECT_EQ(out.capture_timestamp, f.timestamp);
            EXPECT_GE(out.encode_timestamp, before);
            EXPECT_EQ(out.width, 320u);
            EXPECT_EQ(out.height, 180u);
            EXPECT_EQ(out.frame_id, 4242u) << "the session owns frame_id";
            if (out.keyframe) key_at = i;
        }
        ASSERT_GE(key_at, 0) << "no key frame in the first ten pictures";
        EXPECT_TRUE(test::starts_with_start_code(out.data));
        EXPECT_TRUE(is_idr(out.data, codec));
        const std::vector<int> types = test::nal_types(out.data, codec == kHevc);
        const std::vector<int> parameter_sets = codec == kHevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
        for (int t : parameter_sets)
            EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << "parameter set " << t;
    }
}

TEST(VideoEncoder, ForceIdrGivesAKeyFrameFromThatCallAndIsCleared) {
    struct Case {
        uint32_t codec;
        uint32_t rate_control;
    };
    for (const auto& [codec, rate_control] :
         {Case{kH264, kFrameQp}, Case{kH264, kVbv}, Case{kHevc, kFrameQp}}) {
        SCOPED_TRACE(codec_name(codec));
        SCOPED_TRACE(rate_control_name(rate_control));
        VideoEncoder enc;
        ASSERT_TRUE(enc.init(software(codec, 320, 180, 30, 1000, rate_control)));
        Pictures pictures(320, 180);
        EncodedFrame out;
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(encode(enc, pictures.next(), out));
            if (i >= 2) {
                ASSERT_FALSE(out.data.empty());
                EXPECT_FALSE(out.keyframe) << "picture " << i << ": key frames come on request only";
            }
        }
        test::LogCapture log;
        enc.force_idr = true;
        ASSERT_TRUE(encode(enc, pictures.next(), out));
        EXPECT_TRUE(out.keyframe);
        EXPECT_TRUE(is_idr(out.data, codec));
        EXPECT_FALSE(enc.force_idr.load());
        EXPECT_EQ(log.count("[DEBUG] VideoEncoder: forcing IDR"), 1);
        ASSERT_TRUE(encode(enc, pictures.next(), out));
        EXPECT_FALSE(out.keyframe);
        EXPECT_FALSE(is_idr(out.data, codec));
    }
}

// Pictures of noise cost what the rate control allows them.
std::vector<uint8_t> noise_picture(uint32_t w, uint32_t h, uint32_t seed) {
    std::vector<uint8_t> data(size_t(w) * h * 4);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return data;
}

// libx264 takes a new rate between two pictures: the stream goes on without a key frame and
// its size follows the new rate within a second of stream time (the rate-control buffer is an
// eighth of a second).
TEST(VideoEncoder, Libx264ChangesItsBitrateInPlaceWithoutAKeyFrame) {
    for (uint32_t rate_control : {kFrameQp, kVbv}) {
        SCOPED_TRACE(rate_control_name(rate_control));
        constexpr uint32_t kW = 640, kH = 360, kFps = 60;
        VideoEncoder enc;
        EXPECT_FALSE(enc.reconfigure_bitrate(500)) << "nothing to change";
        test::LogCapture log;
        ASSERT_TRUE(enc.init(software(kH264, kW, kH, kFps, 15000, rate_control)));
        EXPECT_EQ(enc.frame_qp(), rate_control == kFrameQp);
        EXPECT_EQ(enc.bitrate_change(), BitrateChange::InPlace);
        EXPECT_EQ(
            log.count("[INFO ] VideoEncoder: libx264 changes its bitrate in place, without a key frame"), 1);

        uint32_t seed = 1;
        int pictures = 0, keyframes = 0, idrs = 0;
        // Encodes one second of noise; the bitrate measured over its second half (kbit/s).
        auto one_second = [&] {
            size_t late_bytes = 0;
            EncodedFrame out;
            for (uint32_t i = 0; i < kFps; ++i) {
                const auto picture = noise_picture(kW, kH, seed++);
                out.data.clear();
                out.keyframe = false;
                EXPECT_TRUE(enc.encode_bgra(picture, kW, kH, 1, out));
                if (pictures++ > 0) {  // the first picture is the stream's key frame
                    keyframes += out.keyframe ? 1 : 0;
                    idrs += is_idr(out.data, kH264) ? 1 : 0;
                }
                if (i >= kFps / 2) late_bytes += out.data.size();
            }
            return double(late_bytes) * 8.0 / 1000.0 / 0.5;
        };
        const double first = one_second();
        struct Step {
            uint32_t kbps;
        };
        for (const Step step : {Step{5000}, Step{15000}}) {
            ASSERT_TRUE(enc.reconfigure_bitrate(step.kbps));
            EXPECT_EQ(enc.bit_rate(), int64_t(step.kbps) * 1000);
            EXPECT_EQ(enc.settings().bitrate_kbps, step.kbps);
            EXPECT_FALSE(enc.force_idr.load());
            const double measured = one_second();
            EXPECT_NEAR(measured, double(step.kbps), 0.15 * step.kbps) << "after the change to " << step.kbps;
        }
        EXPECT_NEAR(first, 15000.0, 0.15 * 15000) << "the set-up rate";
        EXPECT_EQ(keyframes, 0);
        EXPECT_EQ(idrs, 0);
        EXPECT_EQ(log.count("re-init"), 0) << log.text();
        EXPECT_EQ(enc.encoder_name(), "libx264");
        EXPECT_TRUE(enc.reconfigure_bitrate(15000)) << "the same rate again is no change";
    }
}

// Moving pictures through libx264's own API at a QP per picture, decoded by FFmpeg as a player
// would: every access unit decodes at once to a picture of the stream's size, the stream holds
// its bitrate, and a key frame asked for in the middle is an IDR a decoder can start from.
TEST(VideoEncoder, AQpPerPictureGivesAStreamFfmpegDecodesAtItsBitrate) {
    constexpr uint32_t kW = 640, kH = 360, kFps = 60, kKbps = 8000;
    test::TestDecoder decoder(false), joining(false);
    if (!decoder.ok() || !joining.ok()) GTEST_SKIP() << "FFmpeg has no H.264 decoder";
    test::LogCapture log;
    VideoEncoder enc;
    ASSERT_TRUE(enc.init(software(kH264, kW, kH, kFps, kKbps)));
    ASSERT_TRUE(enc.frame_qp());
    EXPECT_EQ(log.count("a QP per picture from the frame-size controller"), 1);
    std::vector<test::DecodedPicture> decoded, joined;
    EncodedFrame out;
    size_t late_bytes = 0;
    bool key_in_the_middle = false;
    for (uint32_t i = 0; i < 2 * kFps; ++i) {
        if (i == kFps) enc.force_idr = true;
        const auto picture = noise_picture(kW, kH, i + 1);
        out.data.clear();
        out.keyframe = false;
        ASSERT_TRUE(enc.encode_bgra(picture, kW, kH, 1, out));
        ASSERT_FALSE(out.data.empty()) << "picture " << i << ": one in, one out";
        // The stage log's conversion and encode times come from here, as on the VBV path.
        EXPECT_GT(enc.last_timing().convert_us, 0) << "picture " << i;
        EXPECT_GT(enc.last_timing().encode_us, 0) << "picture " << i;
        if (i == kFps) key_in_the_middle = out.keyframe && is_idr(out.data, kH264);
        if (i != 0 && i != kFps) {
            EXPECT_FALSE(out.keyframe) << "picture " << i;
        }
        if (i >= kFps / 2) late_bytes += out.data.size();
        const size_t before = decoded.size();
        ASSERT_TRUE(decoder.decode(out.data, decoded)) << "picture " << i;
        EXPECT_EQ(decoded.size(), before + 1) << "picture " << i << " came out of the decoder at once";
        if (i >= kFps) {
            ASSERT_TRUE(joining.decode(out.data, joined)) << "picture " << i;
        }
    }
    EXPECT_TRUE(key_in_the_middle);
    EXPECT_EQ(decoded.size(), size_t(2 * kFps));
    EXPECT_EQ(joined.size(), size_t(kFps))
        << "a decoder joining at the key frame shows every picture from it";
    EXPECT_EQ(decoded.back().width, kW);
    EXPECT_EQ(decoded.back().height, kH);
    const double kbps = double(late_bytes) * 8.0 / 1000.0 / 1.5;
    EXPECT_NEAR(kbps, double(kKbps), 0.1 * kKbps) << "from the first half second on, the key frame included";
}

// A backend that reads the rates only when opened (libx265 in this FFmpeg) is re-created at the
// new rate, and its next output is a key frame.
TEST(VideoEncoder, ReconfigureBitrateReopensABackendThatCannotChangeInPlace) {
    VideoEncoder enc;
    test::LogCapture log;
    if (!enc.init(software(kHevc, 320, 180, 30, 8000))) GTEST_SKIP() << "no libx265 in this FFmpeg";
    EXPECT_EQ(enc.bitrate_change(), BitrateChange::Reopen);
    EXPECT_EQ(log.count("[INFO ] VideoEncoder: libx265 cannot change its bitrate in place: each change re-creates it, with a key frame"),
              1);
    EXPECT_EQ(enc.bit_rate(), 8'000'000);
    auto bytes_for = [&](int n, uint32_t seed) {
        size_t total = 0;
        EncodedFrame out;
        for (int i = 0; i < n; ++i) {
            const auto picture = noise_picture(320, 180, seed + uint32_t(i));
            out.data.clear();
            EXPECT_TRUE(enc.encode_bgra(picture, 320, 180, 1, out));
            if (i > 0) total += out.data.size();  // skip the key frame
        }
        return total;
    };
    const size_t at_high_rate = bytes_for(16, 100);

    ASSERT_TRUE(enc.reconfigure_bitrate(300));
    EXPECT_EQ(log.count("[INFO ] VideoEncoder: reconfigure bitrate → 300kbps (re-init libx265)"), 1) << log.text();
    EXPECT_EQ(enc.encoder_name(), "libx265");
    EXPECT_EQ(enc.settings().bitrate_kbps, 300u);
    EXPECT_EQ(enc.bit_rate(), 300'000);
    EXPECT_TRUE(enc.force_idr.load());

    Pictures pictures(320, 180);
    EncodedFrame out;
    ASSERT_TRUE(encode(enc, pictures.next(), out));
    EXPECT_TRUE(out.keyframe);
    EXPECT_TRUE(is_idr(out.data, kHevc));
    const size_t at_low_rate = bytes_for(16, 100);
    EXPECT_LT(at_low_rate * 4, at_high_rate) << "high " << at_high_rate << " low " << at_low_rate;
}

// The frame loop's way: the re-open happens beside the encoding, so no picture waits for it. The
// running encoder goes on at its rate until the new one is ready, then the new one takes over
// with a key frame; a second change asked meanwhile follows once the first is done.
TEST(VideoEncoder, ChangeBitrateSoonReopensBesideTheRunningEncoder) {
    VideoEncoder enc;
    test::LogCapture log;
    if (!enc.init(software(kHevc, 320, 180, 30, 8000))) GTEST_SKIP() << "no libx265 in this FFmpeg";
    Pictures pictures(320, 180);
    EncodedFrame out;
    ASSERT_TRUE(encode(enc, pictures.next(), out));

    ASSERT_TRUE(enc.change_bitrate_soon(300));
    EXPECT_TRUE(enc.bitrate_change_pending()) << "the call returned before the new encoder opened";
    EXPECT_EQ(enc.settings().bitrate_kbps, 8000u);
    EXPECT_EQ(enc.bit_rate(), 8'000'000) << "the running encoder is untouched meanwhile";
    ASSERT_TRUE(enc.change_bitrate_soon(600)) << "asked while the first opens";
    EXPECT_EQ(log.count("re-init"), 0) << "nothing was re-created on the caller's thread";

    // Pictures go on; the first after each take-over is a key frame at the new rate.
    std::vector<uint32_t> keyframe_rates;
    // The bound is the test's own patience, not a promise of the encoder's.
    const auto deadline = std::chrono::steady_clock::now() + test::scheduling_slack(std::chrono::milliseconds(20'000));
    while ((enc.bitrate_change_pending() || keyframe_rates.size() < 2) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(encode(enc, pictures.next(), out));
        if (out.keyframe) {
            EXPECT_TRUE(is_idr(out.data, kHevc));
            keyframe_rates.push_back(enc.settings().bitrate_kbps);
        }
    }
    EXPECT_EQ(keyframe_rates, (std::vector<uint32_t>{300, 600}));
    EXPECT_FALSE(enc.bitrate_change_pending());
    EXPECT_EQ(enc.bit_rate(), 600'000);
    EXPECT_EQ(log.count("VideoEncoder: reconfigure bitrate → 300kbps (a new libx265 opens beside the running one)"), 1)
        << log.text();
}

double mean_abs_error(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (i % 4 == 3) continue;
        sum += std::abs(int(a[i]) - int(b[i]));
        ++n;
    }
    return n ? sum / double(n) : 1e9;
}

// Worst channel difference at the centre of each bar, on rows clear of the box and strip.
int worst_bar_error(const test::DecodedPicture& got, const std::vector<uint8_t>& reference, uint32_t w, uint32_t h) {
    int worst = 0;
    for (uint32_t bar = 0; bar < 8; ++bar) {
        const uint32_t x = bar * (w / 8) + w / 16;
        for (uint32_t y : {h / 4 + h / 8, h / 2, h - h / 8}) {
            const size_t at = (size_t(y) * w + x) * 4;
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(got.bgra[at + c]) - int(reference[at + c])));
        }
    }
    return worst;
}

TEST(VideoEncoder, BarsSurviveEncodeAndDecode) {
    for (uint32_t codec : {kH264, kHevc}) {
        SCOPED_TRACE(codec_name(codec));
        test::TestDecoder decoder(codec == kHevc);
        if (!decoder.ok()) GTEST_SKIP() << "FFmpeg has no " << codec_name(codec) << " decoder";
        VideoEncoder enc;
        ASSERT_TRUE(enc.init(software(codec, 640, 360, 30, 4000)));
        Pictures pictures(640, 360);
        std::vector<test::DecodedPicture> decoded;
        CapturedFrame last;
        EncodedFrame out;
        for (int i = 0; i < 8; ++i) {
            last = pictures.next();
            ASSERT_TRUE(encode(enc, last, out));
            if (!out.data.empty()) {
                ASSERT_TRUE(decoder.decode(out.data, decoded));
            }
        }
        ASSERT_TRUE(decoder.flush(decoded));
        ASSERT_FALSE(decoded.empty());
        const auto& picture = decoded.back();
        ASSERT_EQ(picture.width, 640u);
        ASSERT_EQ(picture.height, 360u);
        EXPECT_LT(mean_abs_error(picture.bgra, last.data), 4.0);
        EXPECT_LE(worst_bar_error(picture, last.data, 640, 360), 12);
    }
}

// The samples are BT.601 at limited range from sRGB pictures, and the stream says so: a
// decoder reads matrix, range, primaries and transfer from the bitstream (H.264 and HEVC VUI),
// also for a scaled capture.
TEST(VideoEncoder, StreamSignalsTheColoursOfItsSamples) {
    struct Case {
        uint32_t codec;
        uint32_t capture_w, capture_h;
    } const kCases[] = {{kH264, 320, 180}, {kH264, 480, 270}, {kHevc, 320, 180}, {kHevc, 480, 270}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message()
                     << codec_name(c.codec) << " from " << c.capture_w << "x" << c.capture_h);
        test::TestDecoder decoder(c.codec == kHevc);
        if (!decoder.ok()) GTEST_SKIP() << "FFmpeg has no " << codec_name(c.codec) << " decoder";
        VideoEncoder enc;
        ASSERT_TRUE(enc.init(software(c.codec, 320, 180, 30, 1000)));
        Pictures pictures(c.capture_w, c.capture_h);
        std::vector<test::DecodedPicture> decoded;
        EncodedFrame out;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(encode(enc, pictures.next(), out));
            if (!out.data.empty()) {
                ASSERT_TRUE(decoder.decode(out.data, decoded));
            }
        }
        ASSERT_TRUE(decoder.flush(decoded));
        ASSERT_FALSE(decoded.empty());
        for (const auto& picture : decoded) {
            EXPECT_EQ(picture.matrix, AVCOL_SPC_SMPTE170M);
            EXPECT_EQ(picture.range, AVCOL_RANGE_MPEG);
            EXPECT_EQ(picture.primaries, AVCOL_PRI_BT709);
            EXPECT_EQ(picture.transfer, AVCOL_TRC_IEC61966_2_1);
        }
    }
}

// A capture at the encode size is converted, not resampled: one-pixel lines keep their
// columns across the whole width (a resampling step a hair above one pixel moves them by
// half a pixel near the right edge of 1920).
TEST(VideoEncoder, SameSizeCaptureKeepsOnePixelLinesInTheirColumns) {
    test::TestDecoder decoder(false);
    if (!decoder.ok()) GTEST_SKIP() << "FFmpeg has no H.264 decoder";
    constexpr uint32_t w = 1920, h = 1080;
    const uint32_t lines[] = {3, 640, 1201, 1600, 1900, 1915};
    std::vector<uint8_t> picture(size_t(w) * h * 4, 0);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) picture[(size_t(y) * w + x) * 4 + 3] = 255;
        for (uint32_t x : lines) std::fill_n(&picture[(size_t(y) * w + x) * 4], 3, uint8_t(255));
    }
    test::LogCapture log;
    VideoEncoder enc;
    ASSERT_TRUE(enc.init(software(kH264, w, h, 30, 15000)));
    std::vector<test::DecodedPicture> decoded;
    EncodedFrame out;
    for (int i = 0; i < 3; ++i) {
        out.data.clear();
        ASSERT_TRUE(enc.encode_bgra(picture, w, h, 1, out));
        if (!out.data.empty()) {
            ASSERT_TRUE(decoder.decode(out.data, decoded));
        }
    }
    ASSERT_TRUE(decoder.flush(decoded));
    ASSERT_FALSE(decoded.empty());
    const auto& got = decoded.back();
    ASSERT_EQ(got.width, w);
    auto green = [&](uint32_t x, uint32_t y) { return int(got.bgra[(size_t(y) * w + x) * 4 + 1]); };
    for (uint32_t y : {h / 4, h / 2, h - 5}) {
        for (uint32_t x : lines) {
            SCOPED_TRACE("line at x=" + std::to_string(x) + " row " + std::to_string(y));
            EXPECT_GE(green(x, y), 200);
            EXPECT_LT(green(x - 1, y), green(x, y) / 2);
            EXPECT_LT(green(x + 1, y), green(x, y) / 2);
        }
    }
    EXPECT_EQ(log.count("VideoEncoder: swscale"), 0) << "no scaler for a capture of the stream's size";
}

TEST(VideoEncoder, ScalerIsKeptForTheSameCaptureSizeAndRebuiltOnChange) {
    test::TestDecoder decoder(false);
    if (!decoder.ok()) GTEST_SKIP() << "FFmpeg has no H.264 decoder";
    test::LogCapture log;
    VideoEncoder enc;
    ASSERT_TRUE(enc.init(software(kH264, 1920, 1080, 30, 15000)));
    const std::string big = "[INFO ] VideoEncoder: swscale BGRA 2560x1440 → yuv420p 1920x1080";
    const std::string small = "[INFO ] VideoEncoder: swscale BGRA 1280x720 → yuv420p 1920x1080";

    Pictures large(2560, 1440), medium(1280, 720);
    std::vector<test::DecodedPicture> decoded;
    EncodedFrame out;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(encode(enc, large.next(), out));
        if (!out.data.empty()) {
            ASSERT_TRUE(decoder.decode(out.data, decoded));
        }
    }
    EXPECT_EQ(log.count(big), 1);
    ASSERT_TRUE(decoder.flush(decoded));
    ASSERT_FALSE(decoded.empty());
    ASSERT_EQ(decoded.back().width, 1920u);
    ASSERT_EQ(decoded.back().height, 1080u);
    // The scaled bars sit where a native 1920x1080 pattern has them.
    SyntheticCapture native(1920, 1080);
    ASSERT_TRUE(native.init());
    EXPECT_LE(worst_bar_error(decoded.back(), native.base_picture(), 1920, 1080), 12);

    ASSERT_TRUE(encode(enc, medium.next(), out));
    ASSERT_TRUE(encode(enc, medium.next(), out));
    EXPECT_EQ(log.count(small), 1);
    ASSERT_TRUE(encode(enc, large.next(), out));
    EXPECT_EQ(log.count(big), 2);
    EXPECT_EQ(out.width, 1920u);
    EXPECT_EQ(out.height, 1080u);
}

TEST(VideoEncoder, FailedOpenLeavesTheEncoderClosed) {
    // libx264 refuses odd sizes for 4:2:0; unknown and GPU encoders do not open here.
    struct Case {
        const char* name;
        uint32_t w, h;
        bool init_opens;
    };
    const Case cases[] = {{"libx264", 321, 181, false}, {"no_such_encoder", 320, 180, true}, {"h264_nvenc", 320, 180, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "h264_nvenc" && hardware_present()) continue;
        VideoEncoder enc;
        EXPECT_EQ(enc.init(software(kH264, c.w, c.h, 30, 1000)), c.init_opens);
        EXPECT_FALSE(enc.open_with(c.name));
        EXPECT_FALSE(enc.is_open());
        EXPECT_EQ(enc.bit_rate(), 0);
        Pictures pictures(c.w, c.h);
        EncodedFrame out;
        EXPECT_FALSE(encode(enc, pictures.next(), out));
    }
}

// The doctor tells the owner why a rung of the ladder did not open.
TEST(VideoEncoder, AFailedOpenSaysWhy) {
    using Kind = EncoderOpenFailure::Kind;
    struct Case {
        const char* name;
        uint32_t w, h;
        Kind kind;
        const char* detail;  // "" = any
    } const kCases[] = {
        {"no_such_encoder", 320, 180, Kind::NotInBuild, ""},
        {"libx264", 321, 181, Kind::Refused, ""},  // 4:2:0 needs even sizes
        {"h264_vaapi", 320, 180, Kind::NoDevice, "/dev/dri/renderD128"},
        {"libx264", 320, 180, Kind::None, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.w));
        if (c.kind == Kind::NoDevice && hardware_present()) continue;
        VideoEncoder enc;
        enc.init(software(kH264, c.w, c.h, 30, 1000));
        EXPECT_EQ(enc.open_with(c.name), c.kind == Kind::None);
        EXPECT_EQ(enc.open_failure().kind, c.kind);
        if (c.kind == Kind::Refused) {
            EXPECT_FALSE(enc.open_failure().detail.empty());
        }
        if (*c.detail) {
            EXPECT_EQ(enc.open_failure().detail, c.detail);
        }
    }
}

TEST(VideoEncoder, BadPicturesAreRefusedAndTheEncoderStaysUsable) {
    VideoEncoder closed;
    Pictures pictures(64, 64);
    ASSERT_TRUE(pictures.ok());
    EncodedFrame out;
    EXPECT_FALSE(encode(closed, pictures.next(), out)) << "never opened";

    VideoEncoder enc;
    ASSERT_TRUE(enc.init(software(kH264, 64, 64, 30, 500)));
    const CapturedFrame& good = pictures.next();
    const std::vector<uint8_t> empty;
    struct Case {
        const char* what;
        std::span<const uint8_t> bytes;
        uint32_t w, h;
    };
    const Case cases[] = {
        {"empty bytes", empty, 64, 64},
        {"zero width", good.data, 0, 64},
        {"zero height", good.data, 64, 0},
        {"bytes for fewer rows", std::span<const uint8_t>(good.data).first(64 * 63 * 4), 64, 64},
        {"bytes for a larger picture", good.data, 128, 64},
    };
    for (const auto& c : cases) {
        out.data.clear();
        EXPECT_FALSE(enc.encode_bgra(c.bytes, c.w, c.h, 1, out)) << c.what;
        EXPECT_TRUE(out.data.empty()) << c.what;
    }
    ASSERT_TRUE(encode(enc, good, out));
    EXPECT_FALSE(out.data.empty());
    EXPECT_TRUE(out.keyframe);

    enc.shutdown();
    enc.shutdown();
    EXPECT_FALSE(enc.is_open());
    EXPECT_FALSE(encode(enc, good, out));
}

// A hardware encoder that opens and then fails its first pictures (here a fault in the seam of
// the codec's intake, on a ladder of two software rungs) hands over once to the next rung, which
// encodes the same picture as a key frame; a failure after output, a bad picture, a second fault
// or no rung left is no hand-over.
TEST(VideoEncoder, AnEncoderThatFailsItsFirstPicturesHandsOverOnceToTheNextRung) {
    using Picture = EncoderSeams::Picture;
    const std::vector<EncoderLadderEntry> two_rungs = {{"libx264", EncoderBackend::Vaapi},
                                                       {"libx264", EncoderBackend::Software}};
    struct Case {
        const char* what;
        std::vector<EncoderLadderEntry> ladder;
        uint32_t backend;
        std::function<int(const Picture&)> fault;
        int bad_picture;  // this call gives a picture a row short; -1: none
        int fails_at;     // the call that fails first
        bool hands_over;
        size_t rung_after;
        std::vector<int> faulted;  // rung * 100 + picture number of every picture the fault failed
    } const kCases[] = {
        {"the first picture fails",
         two_rungs,
         0,
         [](const Picture& p) { return p.rung == 0 ? AVERROR(EIO) : 0; },
         -1,
         0,
         true,
         1,
         {0}},
        {"the next rung fails too: once only",
         two_rungs,
         0,
         [](const Picture&) { return AVERROR(EIO); },
         -1,
         0,
         true,
         1,
         {0, 100}},
        {"after the first access unit",
         two_rungs,
         0,
         [](const Picture& p) { return p.rung == 0 && p.number == 4 ? AVERROR(EIO) : 0; },
         -1,
         4,
         false,
         0,
         {4}},
        {"a picture a row short is not the encoder's fault", two_rungs, 0, nullptr, 0, 0, false, 0, {}},
        {"no rung left",
         {{"libx264", EncoderBackend::Software}},
         0,
         [](const Picture&) { return AVERROR(EIO); },
         -1,
         0,
         false,
         0,
         {0}},
        {"--encoder names the failing rung only",
         two_rungs,
         uint32_t(EncoderBackend::Vaapi),
         [](const Picture&) { return AVERROR(EIO); },
         -1,
         0,
         false,
         0,
         {0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        std::vector<int> faulted;
        VideoEncoder enc;
        EncoderSeams seams;
        seams.ladder = c.ladder;
        if (c.fault)
            seams.picture_fault = [&](const Picture& p) {
                const int fault = c.fault(p);
                if (fault < 0) faulted.push_back(int(p.rung) * 100 + int(p.number));
                return fault;
            };
        enc.set_seams(seams);
        ASSERT_TRUE(enc.init({kH264, c.backend, 160, 96, 30, 500}));
        Pictures pictures(160, 96);
        EncodedFrame out;
        int call = 0;
        // The calls the fault lets through; the first refusal is the one looked at.
        for (; call < 10; ++call) {
            CapturedFrame f = pictures.next();
            if (call == c.bad_picture) f.data.resize(f.data.size() - 160 * 4);
            if (!encode(enc, f, out)) break;
        }
        ASSERT_EQ(call, c.fails_at);
        EXPECT_EQ(enc.fall_back_to_next_rung(), c.hands_over);
        EXPECT_EQ(log.count("falling back to libx264"), c.hands_over ? 1 : 0) << log.text();
        if (c.hands_over) {
            EXPECT_EQ(log.count("[WARN ] VideoEncoder: libx264 opened but failed its first pictures — "
                                "falling back to libx264"),
                      1)
                << log.text();
            EXPECT_EQ(enc.rung(), c.rung_after);
            const CapturedFrame& again = pictures.next();
            const bool second_fault = c.faulted.size() > 1;
            EXPECT_EQ(encode(enc, again, out), !second_fault);
            if (!second_fault) {
                EXPECT_TRUE(out.keyframe) << "the next rung starts with a key frame";
                test::TestDecoder decoder(false);
                std::vector<test::DecodedPicture> decoded;
                ASSERT_TRUE(decoder.decode(out.data, decoded));
                ASSERT_EQ(decoded.size(), 1u);
                EXPECT_EQ(decoded[0].width, 160u);
            }
            EXPECT_FALSE(enc.fall_back_to_next_rung()) << "once per session";
        } else {
            EXPECT_FALSE(enc.fall_back_to_next_rung());
        }
        EXPECT_EQ(faulted, c.faulted);
    }
}

// Software HEVC of moving noise at 1080p cannot keep 120 frames a second on any machine here:
// the owner hears it once, with the way out; an encoder well within its frame time says nothing.
TEST(VideoEncoder, EncoderSlowerThanTheFrameRateWarnsOnce) {
    struct Case {
        uint32_t codec, w, h, fps;
        int warnings;
    } const kCases[] = {{kHevc, 1920, 1080, 120, 1}, {kH264, 64, 64, 1, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << codec_name(c.codec) << " " << c.w << "x" << c.h << "@" << c.fps);
        test::LogCapture log;
        VideoEncoder enc;
        ASSERT_TRUE(enc.init(software(c.codec, c.w, c.h, c.fps, 15000)));
        std::vector<std::vector<uint8_t>> noise(4, std::vector<uint8_t>(size_t(c.w) * c.h * 4));
        uint32_t seed = 1;
        for (auto& picture : noise)
            for (auto& byte : picture) byte = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
        EncodedFrame out;
        const size_t pictures = VideoEncoder::kRateCheckWarmup + VideoEncoder::kRateCheckPictures + 20;
        for (size_t i = 0; i < pictures; ++i) {
            out.data.clear();
            ASSERT_TRUE(enc.encode_bgra(noise[i % noise.size()], c.w, c.h, i, out));
        }
        EXPECT_EQ(log.count("[WARN ] VideoEncoder: "), c.warnings) << log.text();
        if (c.warnings > 0) {
            EXPECT_EQ(log.count("the stream runs slower than asked; software H.264 holds the rate"), 1);
        }
    }
}

// The slice threads follow the cores the process may use (taskset), not the machine's count,
// and never reach libx264's automatic count.
TEST(VideoEncoder, Libx264SliceThreadsFollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    test::LogCapture log;
    VideoEncoder pinned;
    const bool opened = pinned.init(software(kH264, 320, 180, 30, 1000));
    sched_setaffinity(0, sizeof saved, &saved);
    ASSERT_TRUE(opened);
    EXPECT_EQ(pinned.slice_threads(), 1);
    EXPECT_EQ(log.count("[INFO ] VideoEncoder: libx264 with 1 slice thread(s) (1 core(s) available)"), 1);

    VideoEncoder free_running;
    ASSERT_TRUE(free_running.init(software(kH264, 320, 180, 30, 1000)));
    EXPECT_EQ(free_running.slice_threads(), std::min(CPU_COUNT(&saved), 4));
}

TEST(VideoEncoder, BacklogBeyondEightPacketsShedsAndForcesAnIdr) {
    test::LogCapture log;
    VideoEncoder enc;
    ASSERT_TRUE(enc.init(software(kH264, 320, 180, 30, 1000)));
    Pictures pictures(320, 180);
    EncodedFrame out;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(encode(enc, pictures.next(), out));
    ASSERT_FALSE(enc.force_idr.load());

    // A burst of eleven extra packets after the first one of a call, numbered by their size.
    EncodedFrame first;
    enc.accept_packet(std::vector<uint8_t>(3, 0xee), true, true, 500, first);
    EXPECT_EQ(first.data.size(), 3u);
    EXPECT_TRUE(first.keyframe);
    for (uint8_t n = 1; n <= 11; ++n) enc.accept_packet(std::vector<uint8_t>(n, n), n == 2, false, 500 + n, first);
    EXPECT_EQ(first.data.size(), 3u) << "later packets never overwrite the call's output";
    EXPECT_EQ(enc.queued_frames(), VideoEncoder::kMaxQueued);
    EXPECT_EQ(log.count("[WARN ] VideoEncoder: output backlog full — dropped a frame, forcing an IDR"), 3);
    EXPECT_TRUE(enc.force_idr.load());

    // The queue drains oldest first, one per call, without encoding the given picture.
    for (uint8_t n = 1; n <= 8; ++n) {
        out.data.clear();
        ASSERT_TRUE(encode(enc, pictures.next(), out));
        EXPECT_EQ(out.data, std::vector<uint8_t>(n, n));
        EXPECT_EQ(out.keyframe, n == 2);
        EXPECT_EQ(out.capture_timestamp, 500u + n);
        EXPECT_EQ(out.width, 320u);
        EXPECT_TRUE(enc.force_idr.load()) << "no picture was encoded yet";
    }
    EXPECT_EQ(enc.queued_frames(), 0u);
    ASSERT_TRUE(encode(enc, pictures.next(), out));
    EXPECT_TRUE(out.keyframe);
    EXPECT_TRUE(is_idr(out.data, kH264));
    EXPECT_FALSE(enc.force_idr.load());
}

}  // namespace
}  // namespace qv
