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

}  // namespace
}  // namespace qv
