#include "input/input_packet.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

namespace qv {
namespace {

TEST(InputPacket, FieldsSitAtTheirWireOffsets) {
    InputPacket p;
    p.type = kInputKeyDown;
    p.seq = 0x1234;
    p.set_u16(12, 0x0041);
    p.set_u8(14, 0x1E);
    p.set_u8(15, kKeyFlagExtended);
    p.set_u32(20, 0xA1B2C3D4);
    uint8_t raw[sizeof(InputPacket)];
    std::memcpy(raw, &p, sizeof(raw));
    const std::vector<std::pair<size_t, uint8_t>> kBytes = {{0, 1},     {1, 3},     {2, 0x34},  {3, 0x12},
                                                            {12, 0x41}, {13, 0x00}, {14, 0x1E}, {15, 0x02},
                                                            {20, 0xD4}, {21, 0xC3}, {22, 0xB2}, {23, 0xA1}};
    for (auto [offset, value] : kBytes) EXPECT_EQ(raw[offset], value) << "offset " << offset;
    EXPECT_EQ(p.i16_at(12), 0x41);
}

TEST(InputPacket, SealedDatagramOpensOnlyUnchangedAndUnderItsKey) {
    ASSERT_GE(sodium_init(), 0);
    uint8_t key[kInputKeySize], other[kInputKeySize];
    randombytes_buf(key, sizeof(key));
    randombytes_buf(other, sizeof(other));
    InputPacket p;
    p.type = kFeedbackStats;
    p.set_u16(12, 250);
    uint8_t dgram[kInputDatagramSize];
    ASSERT_TRUE(seal_input_datagram(p, key, 0xCAFEF00D, 70000, dgram));
    InputPacket opened;
    ASSERT_TRUE(open_input_datagram(dgram, sizeof(dgram), key, opened));
    EXPECT_EQ(opened.seq, uint16_t(70000));
    EXPECT_EQ(opened.u16_at(12), 250);
    EXPECT_EQ(load_le32(dgram), 0xCAFEF00Du);  // nonce in the clear: salt then counter
    EXPECT_EQ(load_le64(dgram + 4), 70000u);
    EXPECT_FALSE(open_input_datagram(dgram, sizeof(dgram), other, opened));
    EXPECT_FALSE(open_input_datagram(dgram, sizeof(dgram) - 1, key, opened));
    for (size_t i = 0; i < kInputDatagramSize; ++i) {
        uint8_t bad[kInputDatagramSize];
        std::memcpy(bad, dgram, sizeof(bad));
        bad[i] ^= 0x01;
        EXPECT_FALSE(open_input_datagram(bad, sizeof(bad), key, opened)) << "flipped byte " << i;
    }
}

// The wire format pinned against libsodium itself, not against our own opener (which the
// reference launcher shares): nonce in the clear, then the IETF ChaCha20-Poly1305 seal of the
// 28 packet bytes with no associated data. A change on both sides at once (associated data, a
// different construction, a nonce taken from elsewhere) breaks these.
TEST(InputPacket, DatagramIsNonceThenLibsodiumSealWithoutAssociatedData) {
    ASSERT_GE(sodium_init(), 0);
    uint8_t key[kInputKeySize];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = uint8_t(0x80 + i);
    const uint8_t nonce[kInputNonceSize] = {0x0d, 0xf0, 0xfe, 0xca, 0x34, 0x12, 0, 0, 0, 0, 0, 0};
    // Key-down 'A' (vk 0x41, scan 0x1E, extended), seq 0x1234, written byte by byte.
    const uint8_t plain[28] = {1,    3,    0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0x41, 0x00,
                               0x1E, 0x02, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0,    0};
    uint8_t raw[kInputDatagramSize];
    std::memcpy(raw, nonce, sizeof nonce);
    unsigned long long sealed_len = 0;
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(raw + kInputNonceSize, &sealed_len, plain,
                                                        sizeof plain, nullptr, 0, nullptr, nonce, key),
              0);
    ASSERT_EQ(sealed_len, 44u);

    // libsodium's datagram opens with ours, field by field.
    InputPacket opened;
    ASSERT_TRUE(open_input_datagram(raw, sizeof raw, key, opened));
    EXPECT_EQ(opened.version, 1);
    EXPECT_EQ(opened.type, kInputKeyDown);
    EXPECT_EQ(opened.seq, 0x1234);
    EXPECT_EQ(opened.u16_at(12), 0x41);
    EXPECT_EQ(opened.u8_at(14), 0x1E);
    EXPECT_EQ(opened.u8_at(15), kKeyFlagExtended);

    // Ours is byte for byte libsodium's, from the same packet and nonce.
    InputPacket p;
    p.type = kInputKeyDown;
    p.seq = 0x1234;
    p.set_u16(12, 0x41);
    p.set_u8(14, 0x1E);
    p.set_u8(15, kKeyFlagExtended);
    uint8_t ours[kInputDatagramSize];
    ASSERT_TRUE(seal_input_datagram(p, key, nonce, ours));
    EXPECT_EQ(std::vector<uint8_t>(ours, ours + sizeof ours), std::vector<uint8_t>(raw, raw + sizeof raw));
    // The launcher's nonce rule: salt then counter, little-endian, and seq = the counter's low bits.
    p.seq = 0;
    ASSERT_TRUE(seal_input_datagram(p, key, 0xCAFEF00Du, 0x1234, ours));
    EXPECT_EQ(std::vector<uint8_t>(ours, ours + sizeof ours), std::vector<uint8_t>(raw, raw + sizeof raw));

    // With the nonce as associated data (a plausible mistake made on both ends) it must not open.
    uint8_t with_ad[kInputDatagramSize];
    std::memcpy(with_ad, nonce, sizeof nonce);
    crypto_aead_chacha20poly1305_ietf_encrypt(with_ad + kInputNonceSize, &sealed_len, plain, sizeof plain,
                                              nonce, sizeof nonce, nullptr, nonce, key);
    EXPECT_FALSE(open_input_datagram(with_ad, sizeof with_ad, key, opened));
}

}  // namespace
}  // namespace qv
