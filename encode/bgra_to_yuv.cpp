#include "encode/bgra_to_yuv.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The portable loops, from pixel column `from` on; the vectoriser widens them where it can. They are
// inlined twice: as they are, and into AVX2 wrappers for the row tails on AVX2 machines.
[[gnu::always_inline]] inline void luma_row_from(const uint8_t* __restrict src, uint8_t* __restrict dst,
                                                 size_t from, uint32_t width) {
    for (size_t x = from; x < width; ++x) {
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

// Chroma samples from index `from` on; `step` is 1 for separate planes, 2 for interleaved.
[[gnu::always_inline]] inline void chroma_row_from(const uint8_t* __restrict top,
                                                   const uint8_t* __restrict bottom, uint8_t* __restrict u,
                                                   uint8_t* __restrict v, size_t step, size_t from,
                                                   uint32_t width) {
    const size_t pairs = width / 2;
    for (size_t i = from; i < pairs; ++i) {
        const ChromaSums s = block_sums(top, bottom, 2 * i);
        u[step * i] = to_u(s);
        v[step * i] = to_v(s);
    }
    if (width & 1) {
        const ChromaSums s = column_sums(top, bottom, width - 1);
        u[step * pairs] = to_u(s);
        v[step * pairs] = to_v(s);
    }
}

#if defined(__x86_64__)
// AVX2, 32 pixels a turn, the same integer maths as above: the bytes widen to 16 bits and
// _mm256_madd_epi16 forms the weighted sums in 32 bits.
constexpr size_t kVectorPixels = 32;

__attribute__((target("avx2"))) inline __m256i coefficients(int b, int g, int r) {
    return _mm256_setr_epi16(int16_t(b), int16_t(g), int16_t(r), 0, int16_t(b), int16_t(g), int16_t(r), 0,
                             int16_t(b), int16_t(g), int16_t(r), 0, int16_t(b), int16_t(g), int16_t(r), 0);
}

// Eight BGRA pixels (16-bit channels, two per half) to eight weighted sums in pixel order
// within each 128-bit lane: lane 0 holds pixels 0-3, lane 1 pixels 4-7.
__attribute__((target("avx2"))) inline __m256i weigh(__m256i low, __m256i high, __m256i k) {
    return _mm256_hadd_epi32(_mm256_madd_epi16(low, k), _mm256_madd_epi16(high, k));
}

__attribute__((target("avx2"))) size_t luma_row_avx2(const uint8_t* src, uint8_t* dst, uint32_t width) {
    const __m256i k = coefficients(kBY, kGY, kRY), bias = _mm256_set1_epi32(kYBias),
                  zero = _mm256_setzero_si256();
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    size_t x = 0;
    for (; x + kVectorPixels <= width; x += kVectorPixels) {
        __m256i y[4];
        for (int q = 0; q < 4; ++q) {
            const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * (x + 8 * q)));
            const __m256i sum = weigh(_mm256_unpacklo_epi8(px, zero), _mm256_unpackhi_epi8(px, zero), k);
            y[q] = _mm256_srai_epi32(_mm256_add_epi32(sum, bias), kShift);
        }
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packs_epi32(y[0], y[1]), _mm256_packs_epi32(y[2], y[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_permutevar8x32_epi32(bytes, order));
    }
    return x;
}

// Sixteen 2x2 blocks (32 columns of two rows) to U and V as 16-bit words in column order.
__attribute__((target("avx2"))) void chroma_avx2(const uint8_t* top, const uint8_t* bottom, __m256i& u,
                                                 __m256i& v) {
    const __m256i ku = coefficients(kBU, kGU, kRU), kv = coefficients(kBV, kGV, kRV);
    const __m256i bias = _mm256_set1_epi32(kUVBias), zero = _mm256_setzero_si256();
    const __m256i blocks = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    __m256i us[2], vs[2];
    for (int half = 0; half < 2; ++half) {
        __m256i sums[2];
        for (int q = 0; q < 2; ++q) {
            const size_t at = 4 * (16 * size_t(half) + 8 * size_t(q));
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + at));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + at));
            // Rows added per pixel: `low` has pixels 0,1 | 4,5, `high` 2,3 | 6,7.
            const __m256i low =
                _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(c, zero));
            const __m256i high =
                _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(c, zero));
            // Neighbours added: blocks (0,1) (2,3) | (4,5) (6,7).
            sums[q] = _mm256_add_epi16(_mm256_unpacklo_epi64(low, high), _mm256_unpackhi_epi64(low, high));
        }
        // weigh() puts blocks 0,1,4,5 | 2,3,6,7; the permutation restores 0-7.
        us[half] = _mm256_permutevar8x32_epi32(
            _mm256_srai_epi32(_mm256_add_epi32(weigh(sums[0], sums[1], ku), bias), kChromaShift), blocks);
        vs[half] = _mm256_permutevar8x32_epi32(
            _mm256_srai_epi32(_mm256_add_epi32(weigh(sums[0], sums[1], kv), bias), kChromaShift), blocks);
    }
    u = _mm256_permute4x64_epi64(_mm256_packs_epi32(us[0], us[1]), 0xd8);
    v = _mm256_permute4x64_epi64(_mm256_packs_epi32(vs[0], vs[1]), 0xd8);
}

__attribute__((target("avx2"))) size_t chroma_row_planar_avx2(const uint8_t* top, const uint8_t* bottom,
                                                              uint8_t* u, uint8_t* v, uint32_t width) {
    size_t x = 0;
    for (; x + kVectorPixels <= width; x += kVectorPixels) {
        __m256i uw, vw;
        chroma_avx2(top + 4 * x, bottom + 4 * x, uw, vw);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(uw, vw), 0xd8);  // U 0-15 | V 0-15
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(bytes, 1));
    }
    return x / 2;
}

__attribute__((target("avx2"))) size_t chroma_row_interleaved_avx2(const uint8_t* top, const uint8_t* bottom,
                                                                   uint8_t* uv, uint32_t width) {
    size_t x = 0;
    for (; x + kVectorPixels <= width; x += kVectorPixels) {
        __m256i uw, vw;
        chroma_avx2(top + 4 * x, bottom + 4 * x, uw, vw);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x),
                            _mm256_or_si256(uw, _mm256_slli_epi16(vw, 8)));
    }
    return x / 2;
}

// The row tails on AVX2 machines. Chosen by the run-time check below rather than target_clones,
// whose ifunc resolver runs at load, before ThreadSanitizer's runtime is ready.
__attribute__((target("avx2"))) void luma_tail_avx2(const uint8_t* src, uint8_t* dst, size_t from,
                                                    uint32_t width) {
    luma_row_from(src, dst, from, width);
}

__attribute__((target("avx2"))) void chroma_tail_avx2(const uint8_t* top, const uint8_t* bottom, uint8_t* u,
                                                      uint8_t* v, size_t step, size_t from, uint32_t width) {
    chroma_row_from(top, bottom, u, v, step, from, width);
}

bool have_avx2() {
    static const bool present = __builtin_cpu_supports("avx2");
    return present;
}
#endif

void luma_row(const uint8_t* src, uint8_t* dst, uint32_t width) {
#if defined(__x86_64__)
    if (have_avx2()) return luma_tail_avx2(src, dst, luma_row_avx2(src, dst, width), width);
#endif
    luma_row_from(src, dst, 0, width);
}

void chroma_row_planar(const uint8_t* top, const uint8_t* bottom, uint8_t* u, uint8_t* v, uint32_t width) {
#if defined(__x86_64__)
    if (have_avx2())
        return chroma_tail_avx2(top, bottom, u, v, 1, chroma_row_planar_avx2(top, bottom, u, v, width),
                                width);
#endif
    chroma_row_from(top, bottom, u, v, 1, 0, width);
}

void chroma_row_interleaved(const uint8_t* top, const uint8_t* bottom, uint8_t* uv, uint32_t width) {
#if defined(__x86_64__)
    if (have_avx2())
        return chroma_tail_avx2(top, bottom, uv, uv + 1, 2,
                                chroma_row_interleaved_avx2(top, bottom, uv, width), width);
#endif
    chroma_row_from(top, bottom, uv, uv + 1, 2, 0, width);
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
