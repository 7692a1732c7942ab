#include "encode/bgra_to_yuv.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "capture/synthetic_capture.h"

namespace qv {
namespace {

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bgra;  // tightly packed
    uint8_t* at(uint32_t x, uint32_t y) { return &bgra[(size_t(y) * width + x) * 4]; }
};

using Painter = std::function<void(uint32_t x, uint32_t y, uint8_t* bgra)>;

Picture paint(uint32_t w, uint32_t h, const Painter& painter) {
    Picture p{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) painter(x, y, p.at(x, y));
    return p;
}

Picture noise(uint32_t w, uint32_t h, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 1;
    return paint(w, h, [&](uint32_t, uint32_t, uint8_t* px) {
        for (int c = 0; c < 4; ++c) {
            state = state * 1664525u + 1013904223u;
            px[c] = uint8_t(state >> 24);
        }
    });
}

Picture bars(uint32_t w, uint32_t h) {
    SyntheticCapture capture(w, h);
    EXPECT_TRUE(capture.init());
    CapturedFrame frame;
    for (int i = 0; i < 3; ++i) capture.capture_frame(frame);  // the box and strip too
    return Picture{w, h, frame.data};
}

struct Yuv {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> y, u, v;  // tightly packed planes
    uint32_t chroma_width() const { return (width + 1) / 2; }
    uint32_t chroma_height() const { return (height + 1) / 2; }
};

Yuv ours(const Picture& p, bool nv12) {
    Yuv out{p.width, p.height, {}, {}, {}};
    const size_t cw = out.chroma_width(), ch = out.chroma_height();
    out.y.resize(size_t(p.width) * p.height);
    out.u.resize(cw * ch);
    out.v.resize(cw * ch);
    if (!nv12) {
        EXPECT_TRUE(bgra_to_yuv420p(p.bgra, p.width * 4, p.width, p.height, {out.y, p.width}, {out.u, cw},
                                    {out.v, cw}));
        return out;
    }
    std::vector<uint8_t> uv(cw * 2 * ch);
    EXPECT_TRUE(bgra_to_nv12(p.bgra, p.width * 4, p.width, p.height, {out.y, p.width}, {uv, cw * 2}));
    for (size_t i = 0; i < cw * ch; ++i) {
        out.u[i] = uv[2 * i];
        out.v[i] = uv[2 * i + 1];
    }
    return out;
}

// libswscale's own conversion. At equal sizes its fast-bilinear filter resamples luma with a
// step slightly above one pixel (half a pixel off at the right edge of 1920), and for odd
// sizes it reads one pixel past each row and stretches the chroma rows; the area filter
// keeps the geometry exact, so it shows the colour maths alone. Odd pictures go in with their
// last column and row repeated to an even size, which is the rule the fast path follows.
// (A picture of exactly two distinct rows is left out: swscale takes its chroma from the
// bottom row alone.)
Yuv swscale(const Picture& p, bool nv12) {
    const uint32_t ew = (p.width + 1) & ~1u, eh = (p.height + 1) & ~1u;
    Picture even = paint(ew, eh, [&](uint32_t x, uint32_t y, uint8_t* px) {
        const uint8_t* from =
            &p.bgra[(size_t(std::min(y, p.height - 1)) * p.width + std::min(x, p.width - 1)) * 4];
        std::copy(from, from + 4, px);
    });
    const AVPixelFormat format = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    SwsContext* sws = sws_getContext(int(ew), int(eh), AV_PIX_FMT_BGRA, int(ew), int(eh), format, SWS_AREA,
                                     nullptr, nullptr, nullptr);
    AVFrame* frame = av_frame_alloc();
    Yuv out{p.width, p.height, {}, {}, {}};
    if (!sws || !frame) {
        ADD_FAILURE() << "swscale context";
        sws_freeContext(sws);
        av_frame_free(&frame);
        return out;
    }
    frame->format = format;
    frame->width = int(ew);
    frame->height = int(eh);
    EXPECT_GE(av_frame_get_buffer(frame, 32), 0);
    const uint8_t* const planes[1] = {even.bgra.data()};
    const int strides[1] = {int(ew * 4)};
    EXPECT_EQ(sws_scale(sws, planes, strides, 0, int(eh), frame->data, frame->linesize), int(eh));
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            out.y.push_back(frame->data[0][size_t(y) * frame->linesize[0] + x]);
    for (uint32_t y = 0; y < out.chroma_height(); ++y) {
        for (uint32_t x = 0; x < out.chroma_width(); ++x) {
            if (nv12) {
                out.u.push_back(frame->data[1][size_t(y) * frame->linesize[1] + 2 * x]);
                out.v.push_back(frame->data[1][size_t(y) * frame->linesize[1] + 2 * x + 1]);
            } else {
                out.u.push_back(frame->data[1][size_t(y) * frame->linesize[1] + x]);
                out.v.push_back(frame->data[2][size_t(y) * frame->linesize[2] + x]);
            }
        }
    }
    av_frame_free(&frame);
    sws_freeContext(sws);
    return out;
}

// The worst difference in a plane, and where it is.
std::string worst(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t plane_width,
                  int& diff) {
    diff = a.size() == b.size() ? 0 : 999;
    size_t where = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        if (d > diff) {
            diff = d;
            where = i;
        }
    }
    if (diff == 0 || a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + "/" + std::to_string(b.size());
    return "at (" + std::to_string(where % plane_width) + "," + std::to_string(where / plane_width) +
           ") ours " + std::to_string(a[where]) + " swscale " + std::to_string(b[where]);
}

// Measured: every sample within one step of libswscale's, on all of these.
constexpr int kTolerance = 1;

TEST(BgraToYuv, MatchesLibswscaleOnEverySample) {
    struct Case {
        const char* what;
        Picture picture;
    };
    const Case cases[] = {
        {"bars 1920x1080", bars(1920, 1080)},
        {"bars 640x360", bars(640, 360)},
        {"noise 1920x1080", noise(1920, 1080, 1)},
        {"noise 17x9", noise(17, 9, 2)},
        {"noise 1x1", noise(1, 1, 3)},
        {"noise 3x5", noise(3, 5, 4)},
        {"noise 2x5", noise(2, 5, 5)},
        {"noise 33x1", noise(33, 1, 6)},
        {"noise 1x7", noise(1, 7, 7)},
        {"noise 63x4", noise(63, 4, 8)},
        {"noise 64x4", noise(64, 4, 9)},
        {"noise 65x6", noise(65, 6, 10)},
        {"horizontal ramps 256x64", paint(256, 64,
                                          [](uint32_t x, uint32_t, uint8_t* px) {
                                              px[0] = uint8_t(x), px[1] = uint8_t(255 - x),
                                              px[2] = uint8_t(x / 2);
                                          })},
        {"vertical ramps 100x256", paint(100, 256,
                                         [](uint32_t, uint32_t y, uint8_t* px) {
                                             px[0] = uint8_t(255 - y), px[1] = uint8_t(y), px[2] = uint8_t(y);
                                         })},
        {"diagonal 321x181", paint(321, 181,
                                   [](uint32_t x, uint32_t y, uint8_t* px) {
                                       px[0] = uint8_t(x + y), px[1] = uint8_t(x * 3), px[2] = uint8_t(y * 5);
                                   })},
        {"saturated corners 64x64", paint(64, 64,
                                          [](uint32_t x, uint32_t y, uint8_t* px) {
                                              px[0] = x < 32 ? 255 : 0, px[1] = y < 32 ? 255 : 0,
                                              px[2] = (x ^ y) & 1 ? 255 : 0, px[3] = 0;
                                          })},
    };
    for (const auto& c : cases) {
        for (bool nv12 : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (nv12 ? " NV12" : " YUV420P"));
            const Yuv got = ours(c.picture, nv12);
            const Yuv want = swscale(c.picture, nv12);
            int diff = 0;
            std::string where = worst(got.y, want.y, got.width, diff);
            EXPECT_LE(diff, kTolerance) << "Y " << where;
            where = worst(got.u, want.u, got.chroma_width(), diff);
            EXPECT_LE(diff, kTolerance) << "U " << where;
            where = worst(got.v, want.v, got.chroma_width(), diff);
            EXPECT_LE(diff, kTolerance) << "V " << where;
        }
    }
}

// Textbook BT.601 limited-range values of pure colours, and the lone last column and row of
// odd pictures: a picture of one colour with a last column (or row, or corner) of another
// has that other colour's chroma exactly in the last chroma column (or row).
TEST(BgraToYuv, PureColoursAndTheLoneLastColumnAndRow) {
    struct Colour {
        const char* name;
        uint8_t b, g, r;
        uint8_t y, u, v;
    };
    const Colour colours[] = {
        {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
        {"red", 0, 0, 255, 81, 90, 240},   {"green", 0, 255, 0, 145, 54, 34},
        {"blue", 255, 0, 0, 41, 240, 110}, {"grey", 128, 128, 128, 126, 128, 128},
    };
    for (const auto& inner : colours) {
        for (const auto& edge : colours) {
            SCOPED_TRACE(std::string(inner.name) + " with a " + edge.name + " last column and row");
            const uint32_t w = 5, h = 3;
            const Picture p = paint(w, h, [&](uint32_t x, uint32_t y, uint8_t* px) {
                const Colour& c = x == w - 1 || y == h - 1 ? edge : inner;
                px[0] = c.b, px[1] = c.g, px[2] = c.r, px[3] = 255;
            });
            for (bool nv12 : {false, true}) {
                const Yuv got = ours(p, nv12);
                ASSERT_EQ(got.u.size(), 6u);
                EXPECT_EQ(got.y[0], inner.y);
                EXPECT_EQ(got.y[w - 1], edge.y);
                EXPECT_EQ(got.y[(h - 1) * w], edge.y);
                EXPECT_EQ(got.u[0], inner.u) << "an inner 2x2 block";
                EXPECT_EQ(got.v[0], inner.v);
                for (size_t at : {size_t(2), size_t(3), size_t(4), size_t(5)}) {  // last column, last row
                    EXPECT_EQ(got.u[at], edge.u) << "chroma sample " << at;
                    EXPECT_EQ(got.v[at], edge.v) << "chroma sample " << at;
                }
            }
        }
    }
}

constexpr uint8_t kUntouched = 0xa5;

// Strides wider than a row: the padding of the source is never read (it holds colours that
// would show), and the padding of the destination is never written.
TEST(BgraToYuv, StridesArePaddingNeitherReadNorWritten) {
    struct Case {
        uint32_t w, h, source_pad, luma_pad, chroma_pad;
    };
    const Case cases[] = {
        {17, 9, 3, 5, 7}, {64, 32, 16, 32, 32}, {1, 1, 1, 1, 1}, {2, 3, 0, 9, 0}, {31, 2, 5, 0, 3}};
    for (const auto& c : cases) {
        for (bool nv12 : {false, true}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (nv12 ? " NV12" : " YUV420P"));
            const Picture tight = noise(c.w, c.h, c.w * 31 + c.h);
            const size_t src_stride = (c.w + c.source_pad) * 4;
            std::vector<uint8_t> padded(plane_bytes(src_stride, c.w * 4, c.h), 0xff);
            for (uint32_t y = 0; y < c.h; ++y)
                std::copy_n(&tight.bgra[size_t(y) * c.w * 4], c.w * 4, &padded[y * src_stride]);

            const size_t cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
            const size_t chroma_row = nv12 ? cw * 2 : cw;
            const size_t ys = c.w + c.luma_pad, cs = chroma_row + c.chroma_pad;
            // Exactly as large as the planes need, so a stray write past the end is a fault.
            std::vector<uint8_t> y(plane_bytes(ys, c.w, c.h), kUntouched),
                u(plane_bytes(cs, chroma_row, ch), kUntouched), v(plane_bytes(cs, cw, ch), kUntouched);
            const bool ok = nv12 ? bgra_to_nv12(padded, src_stride, c.w, c.h, {y, ys}, {u, cs})
                                 : bgra_to_yuv420p(padded, src_stride, c.w, c.h, {y, ys}, {u, cs}, {v, cs});
            ASSERT_TRUE(ok);
            const Yuv want = ours(tight, nv12);
            for (uint32_t row = 0; row < c.h; ++row)
                for (size_t x = 0; x < ys && row * ys + x < y.size(); ++x)
                    ASSERT_EQ(y[row * ys + x], x < c.w ? want.y[row * c.w + x] : kUntouched)
                        << "Y " << x << "," << row;
            for (size_t row = 0; row < ch; ++row) {
                for (size_t x = 0; x < cs && row * cs + x < u.size(); ++x) {
                    const size_t at = row * cw + x / (nv12 ? 2 : 1);
                    const uint8_t expected = x >= chroma_row ? kUntouched
                                             : !nv12         ? want.u[at]
                                             : x % 2         ? want.v[at]
                                                             : want.u[at];
                    ASSERT_EQ(u[row * cs + x], expected) << (nv12 ? "UV " : "U ") << x << "," << row;
                    if (!nv12 && row * cs + x < v.size()) {
                        ASSERT_EQ(v[row * cs + x], x < cw ? want.v[at] : kUntouched)
                            << "V " << x << "," << row;
                    }
                }
            }
        }
    }
}

TEST(BgraToYuv, RefusesWhatDoesNotFitAndWritesNothing) {
    const uint32_t w = 6, h = 4;
    const Picture p = noise(w, h, 9);
    struct Case {
        const char* what;
        size_t source_bytes, source_stride;
        uint32_t w, h;
        size_t y_bytes, y_stride, u_bytes, v_bytes, chroma_stride;
    };
    const size_t n = size_t(w) * h * 4;
    const Case cases[] = {
        {"zero width", n, w * 4, 0, h, 24, 6, 6, 6, 3},
        {"zero height", n, w * 4, w, 0, 24, 6, 6, 6, 3},
        {"source one byte short", n - 1, w * 4, w, h, 24, 6, 6, 6, 3},
        {"source stride under a row", n, w * 4 - 4, w, h, 24, 6, 6, 6, 3},
        {"luma one byte short", n, w * 4, w, h, 23, 6, 6, 6, 3},
        {"luma stride under a row", n, w * 4, w, h, 24, 5, 6, 6, 3},
        {"U one byte short", n, w * 4, w, h, 24, 6, 5, 6, 3},
        {"V one byte short", n, w * 4, w, h, 24, 6, 6, 5, 3},
        {"chroma stride under a row", n, w * 4, w, h, 24, 6, 6, 6, 2},
        {"a stride that overflows", n, SIZE_MAX / 2, w, h, 24, 6, 6, 6, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> y(c.y_bytes, kUntouched), u(c.u_bytes, kUntouched), v(c.v_bytes, kUntouched);
        const auto source = std::span<const uint8_t>(p.bgra).first(c.source_bytes);
        EXPECT_FALSE(bgra_to_yuv420p(source, c.source_stride, c.w, c.h, {y, c.y_stride}, {u, c.chroma_stride},
                                     {v, c.chroma_stride}));
        // NV12 needs twice the chroma row; the same shortfalls apply to its one chroma plane.
        std::vector<uint8_t> uv(c.u_bytes * 2, kUntouched);
        const bool uv_case = std::string(c.what).find("V one") == std::string::npos;
        if (uv_case) {
            EXPECT_FALSE(
                bgra_to_nv12(source, c.source_stride, c.w, c.h, {y, c.y_stride}, {uv, c.chroma_stride * 2}));
        }
        for (const auto* plane : {&y, &u, &v, &uv})
            EXPECT_TRUE(std::all_of(plane->begin(), plane->end(), [](uint8_t b) { return b == kUntouched; }));
    }
    // The same sizes, all sufficient, do convert.
    std::vector<uint8_t> y(24), u(6), v(6), uv(12);
    EXPECT_TRUE(bgra_to_yuv420p(p.bgra, w * 4, w, h, {y, 6}, {u, 3}, {v, 3}));
    EXPECT_TRUE(bgra_to_nv12(p.bgra, w * 4, w, h, {y, 6}, {uv, 6}));
}

}  // namespace
}  // namespace qv
