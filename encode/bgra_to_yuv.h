#pragma once
// BGRA to YUV 4:2:0 for pictures that need no scaling: BT.601 limited range (the matrix the
// scaler uses by default), each chroma sample the mean of its 2x2 block. With an odd width or
// height the last column or row stands alone for its chroma samples. Pure functions over
// spans; nothing is read or written outside them.
//
//   bgra_to_yuv420p(frame.data, w * 4, w, h, {y, ys}, {u, us}, {v, vs});
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

// One output plane: its bytes and the distance between its rows.
struct PlaneOut {
    std::span<uint8_t> data;
    size_t stride = 0;
};

// The bytes a plane of `rows` rows, each `row_bytes` long, needs at a given stride.
// SIZE_MAX when that does not fit in a size_t.
constexpr size_t plane_bytes(size_t stride, size_t row_bytes, size_t rows) {
    if (rows == 0) return 0;
    size_t bytes = 0;
    if (__builtin_mul_overflow(rows - 1, stride, &bytes) || __builtin_add_overflow(bytes, row_bytes, &bytes))
        return SIZE_MAX;
    return bytes;
}

// Y at width x height, U and V at ceil(width/2) x ceil(height/2). False (nothing written)
// for a zero size, a stride shorter than a row, or a span too small for its plane.
bool bgra_to_yuv420p(std::span<const uint8_t> bgra, size_t bgra_stride, uint32_t width, uint32_t height,
                     PlaneOut y, PlaneOut u, PlaneOut v);

// As above with U and V interleaved (U first) in one plane of ceil(width/2) pairs per row.
bool bgra_to_nv12(std::span<const uint8_t> bgra, size_t bgra_stride, uint32_t width, uint32_t height,
                  PlaneOut y, PlaneOut uv);

}  // namespace qv
