#pragma once
// Shared helpers for the media transport tests: bitstreams, keys and sealing.
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "net/encryption.h"
#include "net/packetizer.h"

namespace qv::test {

inline std::array<uint8_t, 32> test_key(uint8_t seed) {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed * 13 + 5 * i + 1);
    return k;
}

// Looks like an Annex-B access unit: a start code, random bytes, a final non-zero byte.
inline std::vector<uint8_t> fake_access_unit(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = uint8_t(rng());
    const uint8_t start[] = {0, 0, 0, 1};
    for (size_t i = 0; i < n && i < 4; ++i) v[i] = start[i];
    if (n > 0) v[n - 1] = 0x80;
    return v;
}

// Seals each packet into a datagram (header bytes + ciphertext and tag).
inline std::vector<std::vector<uint8_t>> seal_all(const Encryption& enc, const std::vector<OutgoingPacket>& packets) {
    std::vector<std::vector<uint8_t>> out;
    out.reserve(packets.size());
    for (const OutgoingPacket& p : packets) {
        std::vector<uint8_t> d(kPacketHeaderSize + p.payload.size() + kAeadTagSize);
        write_header(p.header, d.data());
        size_t len = 0;
        if (!enc.encrypt_packet(p.header, p.payload.data(), p.payload.size(), d.data() + kPacketHeaderSize, len))
            return {};
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace qv::test
