#include "session/stream_settings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "capture/synthetic_capture.h"
#include "encode/video_encoder.h"

namespace qv {
namespace {

TEST(StreamSettings, RequestsAreClampedToWhatTheEncoderTakes) {
    struct Case {
        int32_t codec, width, height, fps, bitrate;
        VideoCodec want_codec;
        uint32_t want_width, want_height, want_fps, want_bitrate;
        bool av1;
    } const kCases[] = {
        {0, 1920, 1080, 60, 15000, VideoCodec::H264, 1920, 1080, 60, 15000, false},
        {1, 1280, 720, 30, 8000, VideoCodec::HEVC, 1280, 720, 30, 8000, false},
        {0, 8000, 8000, 240, 500000, VideoCodec::H264, 4096, 4096, 120, 200000, false},
        {2, 1920, 1080, 60, 15000, VideoCodec::H264, 1920, 1080, 60, 15000, true},
        {7, 1920, 1080, 60, 15000, VideoCodec::H264, 1920, 1080, 60, 15000, false},
        {-1, 0, 15, 0, 199, VideoCodec::H264, 16, 16, 1, 200, false},
        {0, -5000, 4096, -60, -1, VideoCodec::H264, 16, 4096, 1, 200, false},
        {1, 4097, 16, 121, 200001, VideoCodec::HEVC, 4096, 16, 120, 200000, false},
        {0, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, VideoCodec::H264, 4096, 16, 120, 200, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "codec " << c.codec << " " << c.width << "x" << c.height << "@"
                                        << c.fps << " " << c.bitrate);
        StreamSettings s = choose_stream_settings(c.codec, c.width, c.height, c.fps, c.bitrate);
        EXPECT_EQ(s.codec, c.want_codec);
        EXPECT_EQ(s.width, c.want_width);
        EXPECT_EQ(s.height, c.want_height);
        EXPECT_EQ(s.fps, c.want_fps);
        EXPECT_EQ(s.bitrate_kbps, c.want_bitrate);
        EXPECT_EQ(s.av1_refused, c.av1);
    }
}

TEST(StreamSettings, ThePlatformsConstraintsAreCeilings) {
    struct Case {
        const char* codec;
        const char* resolution;
        uint32_t max_fps, max_bitrate;
        int32_t ask_codec, ask_width, ask_height, ask_fps, ask_bitrate;
        VideoCodec want_codec;
        uint32_t want_width, want_height, want_fps, want_bitrate;
        uint32_t want_later_bitrate;  // what a later request for 100000 kbit/s gets
        const char* lowered;
    } const kCases[] = {
        {"h264", "1920x1080", 60, 8000, 0, 1920, 1080, 60, 15000, VideoCodec::H264, 1920, 1080, 60, 8000,
         8000, "bitrate 15000 -> 8000 kbit/s"},
        {"h264", "1920x1080", 60, 15000, 0, 1280, 720, 30, 5000, VideoCodec::H264, 1280, 720, 30, 5000, 15000,
         ""},
        {"h264", "1280x720", 30, 15000, 1, 2560, 1440, 60, 15000, VideoCodec::H264, 1280, 720, 30, 15000,
         15000, "codec HEVC -> H.264, size 2560x1440 -> 1280x720, fps 60 -> 30"},
        {"hevc", "1920x1080", 60, 15000, 1, 1920, 1080, 60, 15000, VideoCodec::HEVC, 1920, 1080, 60, 15000,
         15000, ""},
        {"hevc", "1920x1080", 60, 15000, 0, 1920, 1080, 60, 15000, VideoCodec::H264, 1920, 1080, 60, 15000,
         15000, ""},
        // The picture keeps its shape: the side further over sets the scale.
        {"h264", "1920x1080", 60, 15000, 0, 1920, 1200, 60, 15000, VideoCodec::H264, 1728, 1080, 60, 15000,
         15000, "size 1920x1200 -> 1728x1080"},
        {"h264", "1280x1024", 60, 15000, 0, 2560, 1080, 60, 15000, VideoCodec::H264, 1280, 540, 60, 15000,
         15000, "size 2560x1080 -> 1280x540"},
        // No ceiling where the platform gives none that reads.
        {"h264", "any", 0, 0, 0, 3840, 2160, 120, 50000, VideoCodec::H264, 3840, 2160, 120, 50000, 100000,
         ""},
        {"h264", "1920x1080", 60, 100, 0, 1920, 1080, 60, 15000, VideoCodec::H264, 1920, 1080, 60, 200, 200,
         "bitrate 15000 -> 200 kbit/s"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.codec << " " << c.resolution << " " << c.max_fps << " " << c.max_bitrate);
        const StreamCeilings ceilings = stream_ceilings(c.codec, c.resolution, c.max_fps, c.max_bitrate);
        std::string lowered;
        const StreamSettings s = within_ceilings(
            choose_stream_settings(c.ask_codec, c.ask_width, c.ask_height, c.ask_fps, c.ask_bitrate), ceilings, lowered);
        EXPECT_EQ(s.codec, c.want_codec);
        EXPECT_EQ(s.width, c.want_width);
        EXPECT_EQ(s.height, c.want_height);
        EXPECT_EQ(s.fps, c.want_fps);
        EXPECT_EQ(s.bitrate_kbps, c.want_bitrate);
        EXPECT_EQ(lowered, c.lowered);
        // A later request for more is held to the same ceiling.
        EXPECT_EQ(bitrate_within(100000, ceilings), c.want_later_bitrate);
    }
}

TEST(StreamSettings, OddSizesRoundDownToEvenAfterClamping) {
    struct Case {
        int32_t width, height;
        uint32_t want_width, want_height;
    } const kCases[] = {
        {1281, 721, 1280, 720},   {1919, 1079, 1918, 1078}, {17, 17, 16, 16},
        {4097, 4097, 4096, 4096}, {15, 4095, 16, 4094},     {1, 1, 16, 16},
    };
    for (const auto& c : kCases) {
        StreamSettings s = choose_stream_settings(0, c.width, c.height, 60, 15000);
        EXPECT_EQ(s.width, c.want_width) << c.width;
        EXPECT_EQ(s.height, c.want_height) << c.height;
    }
}

// The sizes a launcher may ask for open the software encoder, which refuses odd sizes, and a
// capture of the odd size is scaled to the even one.
TEST(StreamSettings, OddRequestsOpenTheEncoderAtEvenSizes) {
    struct Case {
        int32_t width, height;
    } const kCases[] = {{1281, 721}, {1919, 1079}, {17, 17}, {4097, 4097}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const StreamSettings s = choose_stream_settings(0, c.width, c.height, 30, 8000);
        VideoEncoder encoder;
        ASSERT_TRUE(encoder.init({0, 3, s.width, s.height, s.fps, s.bitrate_kbps}));
        SyntheticCapture capture(uint32_t(std::min(c.width, 4097)), uint32_t(std::min(c.height, 4097)));
        ASSERT_TRUE(capture.init());
        CapturedFrame picture;
        ASSERT_EQ(capture.capture_frame(picture), 0);
        EncodedFrame out;
        ASSERT_TRUE(encoder.encode_bgra(picture.data, picture.width, picture.height, picture.timestamp, out));
        EXPECT_FALSE(out.data.empty());
        EXPECT_EQ(out.width % 2, 0u);
        EXPECT_EQ(out.height % 2, 0u);
        EXPECT_EQ(out.width, s.width);
        EXPECT_EQ(out.height, s.height);
    }
}

TEST(StreamSettings, MidSessionBitrateUsesTheSameLimits) {
    struct Case {
        int32_t in;
        uint32_t out;
    } const kCases[] = {{8000, 8000}, {1, 200}, {200, 200}, {250000, 200000}, {200000, 200000}};
    for (const auto& c : kCases) EXPECT_EQ(clamp_bitrate_kbps(c.in), c.out) << c.in;
}

TEST(StreamSettings, CodecLabels) {
    EXPECT_STREQ(codec_label(VideoCodec::HEVC), "HEVC");
    EXPECT_STREQ(codec_label(VideoCodec::H264), "H.264");
}

}  // namespace
}  // namespace qv
