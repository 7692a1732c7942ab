#include "capture/synthetic_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "tests/support/log_capture.h"

namespace qv {
namespace {

using Bgr = std::array<uint8_t, 3>;

Bgr pixel_at(const CapturedFrame& f, uint32_t x, uint32_t y) {
    const uint8_t* p = f.data.data() + (size_t(y) * f.width + x) * 4;
    return {p[0], p[1], p[2]};
}

bool is_white(const CapturedFrame& f, uint32_t x, uint32_t y) { return pixel_at(f, x, y) == Bgr{255, 255, 255}; }

TEST(SyntheticCapture, RefusesSizesOutsideOneTo8192) {
    struct Case {
        uint32_t w, h;
        const char* line;
    };
    const Case cases[] = {
        {0, 100, "[ERROR] SyntheticCapture: bad size 0x100"},
        {8193, 100, "[ERROR] SyntheticCapture: bad size 8193x100"},
        {100, 0, "[ERROR] SyntheticCapture: bad size 100x0"},
        {100, 8193, "[ERROR] SyntheticCapture: bad size 100x8193"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        SyntheticCapture cap(c.w, c.h);
        EXPECT_FALSE(cap.init()) << c.w << "x" << c.h;
        EXPECT_EQ(log.count(c.line), 1) << log.text();
        CapturedFrame frame;
        EXPECT_NE(cap.capture_frame(frame), 0) << "a failed init must not hand out pictures";
    }
}

TEST(SyntheticCapture, TinyPictureHasOneColumnBarsAndShadedRows) {
    test::LogCapture log;
    SyntheticCapture cap(8, 8);
    ASSERT_TRUE(cap.init());
    EXPECT_TRUE(log.contains("[INFO ] SyntheticCapture: 8x8 test pattern"));
    const auto& base = cap.base_picture();
    ASSERT_EQ(base.size(), 8u * 8 * 4);
    // x = bar (bar width 1); shade of row y = 255 - 60*y/8; bytes = bar * shade / 255.
    struct Case {
        uint32_t x, y;
        Bgr bgr;
    };
    const Case cases[] = {
        {0, 0, {200, 200, 200}}, {1, 0, {200, 200, 0}}, {2, 0, {0, 200, 200}}, {3, 0, {0, 200, 0}},
        {4, 0, {200, 0, 200}},   {5, 0, {200, 0, 0}},   {6, 0, {0, 0, 200}},   {7, 0, {25, 25, 25}},
        {6, 7, {0, 0, 159}},     {0, 4, {176, 176, 176}}, {7, 7, {19, 19, 19}},
    };
    for (const auto& c : cases) {
        const uint8_t* p = base.data() + (size_t(c.y) * 8 + c.x) * 4;
        EXPECT_EQ((Bgr{p[0], p[1], p[2]}), c.bgr) << "pixel " << c.x << "," << c.y;
        EXPECT_EQ(p[3], 255);
    }
}

TEST(SyntheticCapture, FrameZeroHasBlackStripAndBoxAtTopLeft) {
    SyntheticCapture cap(1920, 1080);
    ASSERT_TRUE(cap.init());
    CapturedFrame frame;
    ASSERT_EQ(cap.capture_frame(frame), 0);
    ASSERT_EQ(frame.width, 1920u);
    ASSERT_EQ(frame.height, 1080u);
    ASSERT_EQ(frame.data.size(), 1920u * 1080 * 4);
    EXPECT_GT(frame.timestamp, 0u);

    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 256; ++x) ASSERT_EQ(pixel_at(frame, x, y), (Bgr{0, 0, 0})) << x << "," << y;
    // The box is 240x135 at the origin; below the strip it shows white.
    EXPECT_TRUE(is_white(frame, 0, 8));
    EXPECT_TRUE(is_white(frame, 239, 134));
    EXPECT_FALSE(is_white(frame, 240, 50));
    EXPECT_FALSE(is_white(frame, 100, 135));
    // Outside box and strip the bars of the base picture remain.
    const auto& base = cap.base_picture();
    EXPECT_EQ(0, std::memcmp(frame.data.data() + (size_t(500) * 1920) * 4, base.data() + (size_t(500) * 1920) * 4, 1920 * 4));
    for (size_t i = 3; i < frame.data.size(); i += 4) ASSERT_EQ(frame.data[i], 255);
}

TEST(SyntheticCapture, BoxBouncesAndStripCountsFrames) {
    // 64x128: box 8x16, range 56 across and 112 down; x bounces with 5 px per frame, y with 3.
    struct Case {
        uint64_t t;
        uint32_t box_x, box_y;
    };
    const Case cases[] = {{0, 0, 0}, {1, 5, 3}, {11, 55, 33}, {20, 12, 60}, {37, 39, 111}, {165, 41, 47}};
    SyntheticCapture cap(64, 128);
    ASSERT_TRUE(cap.init());
    CapturedFrame frame;
    uint64_t t = 0;
    uint64_t last_timestamp = 0;
    for (const auto& c : cases) {
        while (t <= c.t) {
            ASSERT_EQ(cap.capture_frame(frame), 0);
            EXPECT_GE(frame.timestamp, last_timestamp);
            last_timestamp = frame.timestamp;
            ++t;
        }
        SCOPED_TRACE("frame " + std::to_string(c.t));
        // The box's last row is below the strip in every case.
        const uint32_t row = c.box_y + 15;
        EXPECT_TRUE(is_white(frame, c.box_x, row));
        EXPECT_TRUE(is_white(frame, c.box_x + 7, row));
        if (c.box_x > 0) {
            EXPECT_FALSE(is_white(frame, c.box_x - 1, row));
        }
        if (c.box_x + 8 < 64) {
            EXPECT_FALSE(is_white(frame, c.box_x + 8, row));
        }
        if (row + 1 < 128) {
            EXPECT_FALSE(is_white(frame, c.box_x, row + 1));
        }
        for (uint32_t b = 0; b < 8; ++b) {
            const Bgr block = ((c.t >> b) & 1) ? Bgr{255, 255, 255} : Bgr{0, 0, 0};
            EXPECT_EQ(pixel_at(frame, 8 * b + 3, 3), block) << "bit " << b;
            EXPECT_EQ(pixel_at(frame, 8 * b + 7, 7), block) << "bit " << b;
        }
    }
}

TEST(SyntheticCapture, ConsecutiveFramesDifferInBoxAndStrip) {
    SyntheticCapture cap(640, 360);
    ASSERT_TRUE(cap.init());
    CapturedFrame first, second;
    ASSERT_EQ(cap.capture_frame(first), 0);
    ASSERT_EQ(cap.capture_frame(second), 0);
    // Strip block 0 turns white (bit 0 of frame 1); the box moved 5 px right, 3 down.
    EXPECT_EQ(pixel_at(first, 2, 2), (Bgr{0, 0, 0}));
    EXPECT_EQ(pixel_at(second, 2, 2), (Bgr{255, 255, 255}));
    EXPECT_TRUE(is_white(first, 1, 20));
    EXPECT_FALSE(is_white(second, 1, 20));
    EXPECT_FALSE(is_white(first, 84, 46));
    EXPECT_TRUE(is_white(second, 84, 46));
}

}  // namespace
}  // namespace qv
