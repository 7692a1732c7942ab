// SlotSealer: what the frame loop hands to the send thread is, datagram for datagram, the
// packetizer's packets sealed one by one.
#include "net/slot_sealer.h"

#include <gtest/gtest.h>

#include "tests/net/net_test_util.h"

namespace qv {
namespace {

TEST(SlotSealer, SlotHoldsTheSealedPacketsInWireOrder) {
    struct Case {
        const char* name;
        size_t bytes;
        bool keyframe;
    } const kCases[] = {
        {"one packet, sent twice", 1, false},
        {"nine packets and their two repair packets", kPayloadSize * 8 + 1, false},
        {"a 31 KB key frame", 31 * 1024, true},
    };
    const auto key = test::test_key(3);
    Encryption enc;
    ASSERT_TRUE(enc.set_key(key.data(), key.size()));
    Packetizer packetizer;
    packetizer.set_repair_frames(RepairFrames::Every);
    FrameSlot slot;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto au = test::fake_access_unit(c.bytes, uint32_t(c.bytes));
        const FrameRef frame{au, 77, 123456, c.keyframe};
        std::vector<OutgoingPacket> packets;
        packetizer.packetize(frame, kVideoStream, packets);
        const auto expected = test::seal_all(enc, packets);
        ASSERT_FALSE(expected.empty());

        slot.clear();
        SlotSealer sealer(enc, slot);
        EXPECT_EQ(packetizer.packetize(frame, kVideoStream, sealer), expected.size());
        ASSERT_EQ(slot.datagrams(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto d = slot.datagram(i);
            EXPECT_TRUE(std::equal(d.begin(), d.end(), expected[i].begin(), expected[i].end()))
                << "datagram " << i;
        }
    }
}

TEST(SlotSealer, PacketsThatCannotBeSealedAreLeftOut) {
    Encryption no_key;
    Packetizer packetizer;
    FrameSlot slot;
    SlotSealer sealer(no_key, slot);
    const auto au = test::fake_access_unit(5000, 1);
    packetizer.packetize(FrameRef{au, 1, 0, true}, kVideoStream, sealer);
    EXPECT_EQ(slot.datagrams(), 0u);
    EXPECT_EQ(slot.bytes(), 0u);
}

}  // namespace
}  // namespace qv
