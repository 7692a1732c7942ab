#include "encode/bgra_to_yuv.h"

namespace qv {

namespace {

// BT.601, limited range, in 15-bit fixed point: Y = 16 + 219/255 (Kr R + Kg G + Kb B),
// U and V = 128 + 224/255 times the scaled colour differences.
constexpr int kShift = 15;
constexpr double kKr = 0.299, kKb = 0.114, kKg = 1.0 - kKr - kKb;
constexpr double kLumaScale = 219.0 / 255.0 * (1 << kShift);
constexpr double kChromaScale = 224.0 / 255.0 * (1 << kShift);

constexpr int fixed(double value) { return int(value < 0 ? value - 0.5 : value + 0.5); }

constexpr int kRY = fixed(kKr * kLumaScale), kGY = fixed(kKg * kLumaScale), kBY = fixed(kKb * kLumaScale);
constexpr int kBU = fixed(0.5 * kChromaScale), kRU = fixed(-0.5 * kKr / (1 - kKb) * kChromaScale);
constexpr int kRV = fixed(0.5 * kChromaScale), kBV = fixed(-0.5 * kKb / (1 - kKr) * kChromaScale);
// Green takes the remainder so that grey gives exactly 128 in U and V.
constexpr int kGU = -(kRU + kBU), kGV = -(kRV + kBV);
static_assert(kRU + kGU + kBU == 0 && kRV + kGV + kBV == 0);

constexpr int kYBias = (16 << kShift) + (1 << (kShift - 1));
// Chroma works on the sum of four pixels, two more bits.
constexpr int kChromaShift = kShift + 2;
constexpr int kUVBias = (128 << kChromaShift) + (1 << (kChromaShift - 1));

// The extremes stay in range, so no clamping: every input maps into [16, 240].
static_assert(((kRY + kGY + kBY) * 255 + kYBias) >> kShift <= 235);
static_assert((kBU * 4 * 255 + kUVBias) >> kChromaShift <= 240 &&
              (kRV * 4 * 255 + kUVBias) >> kChromaShift <= 240);
static_assert(((kRU + kGU) * 4 * 255 + kUVBias) >> kChromaShift >= 16);

__attribute__((target_clones("avx2", "default"))) void luma_row(const uint8_t* __restrict src,
                                                                uint8_t* __restrict dst, uint32_t width) {
    for (size_t x = 0; x < width; ++x) {
        const int b = src[4 * x], g = src[4 * x + 1], r = src[4 * x + 2];
        dst[x] = uint8_t((kRY * r + kGY * g + kBY * b + kYBias) >> kShift);
    }
}

struct ChromaSums {
    int b, g, r;
};

inline uint8_t to_u(const ChromaSums& s) {
    return uint8_t((kRU * s.r + kGU * s.g + kBU * s.b + kUVBias) >> kChromaShift);
}
inline uint8_t to_v(const ChromaSums& s) {
    return uint8_t((kRV * s.r + kGV * s.g + kBV * s.b + kUVBias) >> kChromaShift);
}

// The 2x2 block at pixel column x of two rows (which may be the same row).
inline ChromaSums block_sums(const uint8_t* top, const uint8_t* bottom, size_t x) {
    const uint8_t* a = top + 4 * x;
    const uint8_t* c = bottom + 4 * x;
    return {a[0] + a[4] + c[0] + c[4], a[1] + a[5] + c[1] + c[5], a[2] + a[6] + c[2] + c[6]};
}

// A lone last column counts twice.
inline ChromaSums column_sums(const uint8_t* top, const uint8_t* bottom, size_t x) {
    const uint8_t* a = top + 4 * x;
    const uint8_t* c = bottom + 4 * x;
    return {2 * (a[0] + c[0]), 2 * (a[1] + c[1]), 2 * (a[2] + c[2])};
}

__attribute__((target_clones("avx2", "default"))) void chroma_row_planar(const uint8_t* __restrict top,
                                                                         const uint8_t* __restrict bottom,
                                                                         uint8_t* __restrict u,
                                                                         uint8_t* __restrict v,
                                                                         uint32_t width) {
    const size_t pairs = width / 2;
    for (size_t i = 0; i < pairs; ++i) {
        const ChromaSums s = block_sums(top, bottom, 2 * i);
        u[i] = to_u(s);
        v[i] = to_v(s);
    }
    if (width & 1) {
        const ChromaSums s = column_sums(top, bottom, width - 1);
        u[pairs] = to_u(s);
        v[pairs] = to_v(s);
    }
}

__attribute__((target_clones("avx2", "default"))) void chroma_row_interleaved(
    const uint8_t* __restrict top, const uint8_t* __restrict bottom, uint8_t* __restrict uv, uint32_t width) {
    const size_t pairs = width / 2;
    for (size_t i = 0; i < pairs; ++i) {
        const ChromaSums s = block_sums(top, bottom, 2 * i);
        uv[2 * i] = to_u(s);
        uv[2 * i + 1] = to_v(s);
    }
    if (width & 1) {
        const ChromaSums s = column_sums(top, bottom, width - 1);
        uv[2 * pairs] = to_u(s);
        uv[2 * pairs + 1] = to_v(s);
    }
}

bool fits(std::span<const uint8_t> bytes, size_t stride, size_t row_bytes, size_t rows) {
    return stride >= row_bytes && bytes.size() >= plane_bytes(stride, row_bytes, rows);
}

bool fits(const PlaneOut& plane, size_t row_bytes, size_t rows) {
    return fits(std::span<const uint8_t>(plane.data), plane.stride, row_bytes, rows);
}

// Runs one picture two rows at a time; `chroma` gets both source rows and the chroma row index.
template <typename ChromaRow>
void convert(std::span<const uint8_t> bgra, size_t bgra_stride, uint32_t width, uint32_t height,
             const PlaneOut& y, ChromaRow&& chroma) {
    for (uint32_t row = 0; row < height; row += 2) {
        const uint8_t* top = bgra.data() + size_t(row) * bgra_stride;
        const bool pair = row + 1 < height;
        const uint8_t* bottom = pair ? top + bgra_stride : top;  // a lone last row counts twice
        luma_row(top, y.data.data() + size_t(row) * y.stride, width);
        if (pair) luma_row(bottom, y.data.data() + size_t(row + 1) * y.stride, width);
        chroma(top, bottom, row / 2);
    }
}

}  // namespace

bool bgra_to_yuv420p(std::span<const uint8_t> bgra, size_t bgra_stride, uint32_t width, uint32_t height,
                     PlaneOut y, PlaneOut u, PlaneOut v) {
    if (width == 0 || height == 0) return false;
    const size_t chroma_width = (size_t(width) + 1) / 2, chroma_height = (size_t(height) + 1) / 2;
    if (!fits(bgra, bgra_stride, size_t(width) * 4, height) || !fits(y, width, height) ||
        !fits(u, chroma_width, chroma_height) || !fits(v, chroma_width, chroma_height))
        return false;
    convert(bgra, bgra_stride, width, height, y,
            [&](const uint8_t* top, const uint8_t* bottom, uint32_t row) {
                chroma_row_planar(top, bottom, u.data.data() + size_t(row) * u.stride,
                                  v.data.data() + size_t(row) * v.stride, width);
            });
    return true;
}

bool bgra_to_nv12(std::span<const uint8_t> bgra, size_t bgra_stride, uint32_t width, uint32_t height,
                  PlaneOut y, PlaneOut uv) {
    if (width == 0 || height == 0) return false;
    const size_t chroma_width = (size_t(width) + 1) / 2, chroma_height = (size_t(height) + 1) / 2;
    if (!fits(bgra, bgra_stride, size_t(width) * 4, height) || !fits(y, width, height) ||
        !fits(uv, chroma_width * 2, chroma_height))
        return false;
    convert(bgra, bgra_stride, width, height, y,
            [&](const uint8_t* top, const uint8_t* bottom, uint32_t row) {
                chroma_row_interleaved(top, bottom, uv.data.data() + size_t(row) * uv.stride, width);
            });
    return true;
}

}  // namespace qv
