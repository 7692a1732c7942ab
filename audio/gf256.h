#pragma once
// Arithmetic in GF(2^8) with the reduction polynomial 0x14D (x^8 + x^6 + x^3 + x^2 + 1), the
// field of the audio parity code; 2 generates its multiplicative group.
#include <cstddef>
#include <cstdint>

namespace qv::audioparity::gf256 {

inline constexpr unsigned kPolynomial = 0x14D;

uint8_t add(uint8_t a, uint8_t b);
uint8_t mul(uint8_t a, uint8_t b);
// a / b for b != 0; 0 when b is 0 (callers never divide by zero: they check invertibility first).
uint8_t div(uint8_t a, uint8_t b);
// 1 / a for a != 0; 0 for 0.
uint8_t inv(uint8_t a);

// dst[i] ^= c * src[i] for i < length (c = 1 is a plain XOR, c = 0 changes nothing).
void mul_add(uint8_t* dst, const uint8_t* src, uint8_t c, size_t length);

}  // namespace qv::audioparity::gf256
