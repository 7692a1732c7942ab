#include "tools/launcher/input_datagram.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace qv::launcher {
namespace {

std::vector<uint8_t> bytes_of(const InputPacket& p) {
    std::vector<uint8_t> v(sizeof(p));
    std::memcpy(v.data(), &p, sizeof(p));
    return v;
}

// Expected packet: version 1, the type, seq 0, then (offset, byte) pairs; every other byte 0.
std::vector<uint8_t> expect(uint8_t type, std::vector<std::pair<size_t, uint8_t>> set) {
    std::vector<uint8_t> v(28, 0);
    v[0] = 1;
    v[1] = type;
    for (auto [off, b] : set) v[off] = b;
    return v;
}

TEST(InputDatagram, PacketLayouts) {
    struct Case {
        InputPacket packet;
        std::vector<uint8_t> bytes;
        const char* what;
    };
    const Case kCases[] = {
        {make_key_packet(true, 0x41, 0x1E, false), expect(3, {{12, 0x41}, {14, 0x1E}}), "key down A"},
        {make_key_packet(false, 0x41, 0x1E, false), expect(4, {{12, 0x41}, {14, 0x1E}}), "key up A"},
        {make_key_packet(true, 0x0126, 0x48, true),
         expect(3, {{12, 0x26}, {13, 0x01}, {14, 0x48}, {15, 0x02}}), "extended up arrow, 16-bit vk"},
        {make_keyframe_request(), expect(7, {}), "legacy key-frame request: all-zero payload"},
        {make_invalidation_request(5, 9, 2), expect(7, {{12, 5}, {16, 6}, {20, 9}, {26, 0x01}, {27, 2}}),
         "invalidation L=5 first=6 last=9"},
        {make_invalidation_request(0x01020304, 0x01020310, 0),
         expect(7, {{12, 4},
                    {13, 3},
                    {14, 2},
                    {15, 1},
                    {16, 5},
                    {17, 3},
                    {18, 2},
                    {19, 1},
                    {20, 0x10},
                    {21, 3},
                    {22, 2},
                    {23, 1},
                    {26, 1}}),
         "little-endian u32 fields"},
        {make_receiver_stats(2.5, 40, 59.9, false), expect(8, {{12, 250}, {14, 40}, {16, 0x57}, {17, 0x02}}),
         "2.5 % loss, 40 ms, 59.9 fps"},
        {make_receiver_stats(0, 0, 0, true), expect(8, {{24, 1}}), "key frame wanted"},
        {make_receiver_stats(250, 70000, 7000, false),
         expect(8, {{12, 0x10}, {13, 0x27}, {14, 0xFF}, {15, 0xFF}, {16, 0xFF}, {17, 0xFF}}),
         "loss capped at 100 %, rtt and fps saturate"},
    };
    for (const auto& c : kCases) EXPECT_EQ(bytes_of(c.packet), c.bytes) << c.what;
}

TEST(InputDatagram, ScaleToU16) {
    struct Case {
        double value, scale;
        uint16_t out;
    };
    const Case kCases[] = {{2.5, 100, 250},      {0.004, 100, 0}, {0.005, 100, 1},      {-3, 1, 0},
                           {655.35, 100, 65535}, {1e9, 1, 65535}, {std::nan(""), 1, 0}, {59.94, 10, 599}};
    for (const auto& c : kCases)
        EXPECT_EQ(scale_to_u16(c.value, c.scale), c.out) << c.value << " x " << c.scale;
}

TEST(InputDatagram, SealerNumbersAndSealsUnderTheKey) {
    ASSERT_GE(sodium_init(), 0);
    uint8_t key[32], other[32];
    randombytes_buf(key, sizeof(key));
    randombytes_buf(other, sizeof(other));
    InputSealer sealer;
    uint8_t out[kInputDatagramSize];
    EXPECT_FALSE(sealer.seal(make_keyframe_request(), out)) << "no key yet";
    EXPECT_FALSE(sealer.set_key(key, 31));
    ASSERT_TRUE(sealer.set_key(key, 32));

    std::set<std::array<uint8_t, kInputNonceSize>> nonces;
    for (uint16_t n = 1; n <= 5; ++n) {
        const InputPacket sent = make_key_packet(n % 2, 0x41, 0x1E, false);
        ASSERT_TRUE(sealer.seal(sent, out));
        std::array<uint8_t, kInputNonceSize> nonce;
        std::copy(out, out + kInputNonceSize, nonce.begin());
        nonces.insert(nonce);
        InputPacket got;
        ASSERT_TRUE(open_input_datagram(out, sizeof(out), key, got));
        EXPECT_EQ(got.seq, n) << "one sequence for every packet";
        EXPECT_EQ(got.type, sent.type);
        EXPECT_EQ(got.u16_at(12), 0x41);
        InputPacket wrong;
        EXPECT_FALSE(open_input_datagram(out, sizeof(out), other, wrong));
    }
    EXPECT_EQ(nonces.size(), 5u) << "a nonce is never reused";

    // A new key (reconnect) keeps the numbering going: the agent's replay window survives it.
    ASSERT_TRUE(sealer.set_key(other, 32));
    ASSERT_TRUE(sealer.seal(make_keyframe_request(), out));
    InputPacket got;
    ASSERT_TRUE(open_input_datagram(out, sizeof(out), other, got));
    EXPECT_EQ(got.seq, 6);
}

}  // namespace
}  // namespace qv::launcher
