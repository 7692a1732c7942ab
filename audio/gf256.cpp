#include "audio/gf256.h"

#include <array>

namespace qv::audioparity::gf256 {
namespace {

struct Tables {
    std::array<uint8_t, 512> exp{};  // doubled so exp[log a + log b] needs no reduction
    std::array<uint8_t, 256> log{};
    std::array<std::array<uint8_t, 256>, 256> product{};
};

constexpr Tables make_tables() {
    Tables t;
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
        t.exp[i] = uint8_t(x);
        t.exp[i + 255] = uint8_t(x);
        t.log[x] = uint8_t(i);
        x <<= 1;
        if (x & 0x100) x ^= kPolynomial;
    }
    for (unsigned a = 1; a < 256; ++a)
        for (unsigned b = 1; b < 256; ++b) t.product[a][b] = t.exp[t.log[a] + t.log[b]];
    return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

uint8_t add(uint8_t a, uint8_t b) { return uint8_t(a ^ b); }

uint8_t mul(uint8_t a, uint8_t b) { return kTables.product[a][b]; }

uint8_t inv(uint8_t a) { return a == 0 ? 0 : kTables.exp[255 - kTables.log[a]]; }

uint8_t div(uint8_t a, uint8_t b) { return b == 0 ? 0 : mul(a, inv(b)); }

void mul_add(uint8_t* dst, const uint8_t* src, uint8_t c, size_t length) {
    if (c == 0) return;
    const auto& row = kTables.product[c];
    if (c == 1) {
        for (size_t i = 0; i < length; ++i) dst[i] ^= src[i];
        return;
    }
    for (size_t i = 0; i < length; ++i) dst[i] ^= row[src[i]];
}

}  // namespace qv::audioparity::gf256
