#include "capture/latest_frame.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/log_capture.h"

namespace qv {
namespace {

// A w x h source picture whose pixel (x, y) holds the bytes x, y, 100 + x, 200 in memory order,
// rows `stride` bytes apart with 0xEE in the padding.
std::vector<uint8_t> source(uint32_t w, uint32_t h, size_t stride) {
    std::vector<uint8_t> bytes(stride * h, 0xEE);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &bytes[y * stride + x * 4];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = uint8_t(100 + x);
            p[3] = 200;
        }
    return bytes;
}

std::array<uint8_t, 4> pixel(const CapturedFrame& f, uint32_t x, uint32_t y) {
    const uint8_t* p = &f.data[(size_t(y) * f.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(LatestFrame, NothingBeforeAFormatThenZerosUntilTheFirstFrame) {
    LatestFrame latest;
    CapturedFrame frame;
    frame.data.assign(64, 7);
    frame.width = frame.height = 9;
    frame.timestamp = 123;
    EXPECT_EQ(latest.copy_to(frame), 1);
    EXPECT_TRUE(frame.data.empty());
    EXPECT_EQ(frame.width, 0u);
    EXPECT_EQ(frame.timestamp, 0u);

    test::LogCapture log;
    latest.on_format(0, 240, PixelOrder::Bgrx);
    EXPECT_EQ(latest.copy_to(frame), 1) << "a zero size is no format";
    latest.on_format(4, 3, PixelOrder::Bgrx);
    EXPECT_TRUE(log.contains("[INFO ] PortalCapture: negotiated 4x3 BGRx"));
    EXPECT_EQ(latest.copy_to(frame), 0);
    EXPECT_EQ(frame.width, 4u);
    EXPECT_EQ(frame.height, 3u);
    EXPECT_EQ(frame.data, std::vector<uint8_t>(48, 0));
    EXPECT_FALSE(latest.frame_arrived());
}

TEST(LatestFrame, RowsArePackedAndRgbxBecomesBgra) {
    constexpr uint32_t w = 5, h = 4;
    struct Case {
        const char* name;
        PixelOrder order;
        size_t stride;
        size_t size;     // bytes of the chunk
        uint32_t rows;   // whole rows it reaches
        uint32_t extra;  // pixels of the next row it reaches
    } const kCases[] = {
        {"tight", PixelOrder::Bgrx, w * 4, w * 4 * h, h, 0},
        {"stride left 0 by the producer", PixelOrder::Bgrx, 0, w * 4 * h, h, 0},
        {"padded rows", PixelOrder::Bgrx, w * 4 + 12, (w * 4 + 12) * h, h, 0},
        {"padded rows, last row without its padding", PixelOrder::Bgrx, w * 4 + 12, (w * 4 + 12) * 3 + w * 4,
         h, 0},
        {"tight, short chunk", PixelOrder::Bgrx, w * 4, w * 4 * 2 + 8, 2, 2},
        {"padded, short chunk", PixelOrder::Bgrx, w * 4 + 12, (w * 4 + 12) * 1 + 12, 1, 3},
        {"RGBx tight", PixelOrder::Rgbx, w * 4, w * 4 * h, h, 0},
        {"RGBx padded", PixelOrder::Rgbx, w * 4 + 4, (w * 4 + 4) * h, h, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        LatestFrame latest;
        latest.on_format(w, h, c.order);
        const auto bytes = source(w, h, c.stride ? c.stride : w * 4);
        ASSERT_LE(c.size, bytes.size());
        latest.on_frame(bytes.data(), c.stride, c.size);
        EXPECT_TRUE(latest.frame_arrived());
        CapturedFrame frame;
        ASSERT_EQ(latest.copy_to(frame), 0);
        ASSERT_EQ(frame.data.size(), size_t(w) * h * 4);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const bool reached = y < c.rows || (y == c.rows && x < c.extra);
                std::array<uint8_t, 4> want = {0, 0, 0, 0};
                if (reached && c.order == PixelOrder::Bgrx)
                    want = {uint8_t(x), uint8_t(y), uint8_t(100 + x), 200};
                if (reached && c.order == PixelOrder::Rgbx)
                    want = {uint8_t(100 + x), uint8_t(y), uint8_t(x), 200};
                ASSERT_EQ(pixel(frame, x, y), want) << "pixel " << x << "," << y;
            }
    }
}

TEST(LatestFrame, TheSameFrameUntilANewOneArrives) {
    LatestFrame latest;
    latest.on_format(2, 2, PixelOrder::Bgrx);
    std::vector<uint8_t> first(16, 0x11), second(16, 0x22);
    latest.on_frame(first.data(), 8, first.size());
    CapturedFrame a, b, c;
    ASSERT_EQ(latest.copy_to(a), 0);
    ASSERT_EQ(latest.copy_to(b), 0);
    EXPECT_EQ(a.data, first);
    EXPECT_EQ(b.data, first);
    EXPECT_EQ(latest.frames_received(), 1u);
    latest.on_frame(second.data(), 8, second.size());
    ASSERT_EQ(latest.copy_to(c), 0);
    EXPECT_EQ(c.data, second);
    EXPECT_EQ(latest.frames_received(), 2u);
}

TEST(LatestFrame, ANewSizeStartsOverAndTheSameSizeKeepsThePicture) {
    LatestFrame latest;
    latest.on_format(2, 1, PixelOrder::Bgrx);
    std::vector<uint8_t> px(8, 0x33);
    latest.on_frame(px.data(), 8, px.size());
    latest.on_format(2, 1, PixelOrder::Bgrx);
    EXPECT_TRUE(latest.frame_arrived());
    CapturedFrame frame;
    ASSERT_EQ(latest.copy_to(frame), 0);
    EXPECT_EQ(frame.data, px);

    // The compositor switching to RGBx at the same size: the next frame is swapped.
    latest.on_format(2, 1, PixelOrder::Rgbx);
    const std::vector<uint8_t> rgbx = {1, 2, 3, 4, 5, 6, 7, 8};
    latest.on_frame(rgbx.data(), 8, rgbx.size());
    ASSERT_EQ(latest.copy_to(frame), 0);
    EXPECT_EQ(frame.data, (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));

    latest.on_format(3, 2, PixelOrder::Bgrx);
    EXPECT_FALSE(latest.frame_arrived());
    ASSERT_EQ(latest.copy_to(frame), 0);
    EXPECT_EQ(frame.data, std::vector<uint8_t>(24, 0));
}

}  // namespace
}  // namespace qv
