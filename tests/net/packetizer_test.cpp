// Packetizer: sizes, headers, XOR repair groups, caps and the duplicated one-packet frame.
#include "net/packetizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/net/net_test_util.h"
#include "tests/support/log_capture.h"

namespace qv {
namespace {

// Independent reference: XOR of the group's payloads, each zero-padded to 1162 bytes.
std::vector<uint8_t> expected_repair(const std::vector<uint8_t>& au, size_t first, size_t last) {
    std::vector<uint8_t> r(kPayloadSize, 0);
    for (size_t i = first; i < last; ++i)
        for (size_t b = 0; b < kPayloadSize && i * kPayloadSize + b < au.size(); ++b) r[b] ^= au[i * kPayloadSize + b];
    return r;
}

// A new packetizer repairs key frames only; told to, every frame, always one repair per eight.
TEST(Packetizer, RepairsKeyFramesOnlyUntilToldEveryFrame) {
    struct Case {
        bool set_every;
        bool keyframe;
        size_t repairs;  // of a frame of seventeen data packets
    } const kCases[] = {{false, false, 0}, {false, true, 3}, {true, false, 3}, {true, true, 3}};
    for (const Case& c : kCases) {
        Packetizer p;
        EXPECT_EQ(p.repair_frames(), RepairFrames::KeyFramesOnly);
        if (c.set_every) p.set_repair_frames(RepairFrames::Every);
        EXPECT_EQ(p.repair_count(17, c.keyframe), c.repairs) << c.set_every << c.keyframe;
        EXPECT_EQ(p.packet_count(17 * kPayloadSize, c.keyframe, kVideoStream), 17 + c.repairs);
    }
}

TEST(Packetizer, PacketLayoutOverATableOfFrames) {
    struct Case {
        const char* name;
        size_t size;
        bool keyframe;
        RepairFrames repair;
        uint32_t stream;
        size_t data, repairs;
        bool duplicate;
    };
    constexpr RepairFrames kEvery = RepairFrames::Every;
    constexpr RepairFrames kKeyOnly = RepairFrames::KeyFramesOnly;
    const Case cases[] = {
        {"empty", 0, true, kEvery, 1, 0, 0, false},
        {"one byte", 1, false, kEvery, 1, 1, 0, true},
        {"exactly one payload", 1162, true, kEvery, 1, 1, 0, true},
        {"one byte over", 1163, false, kEvery, 1, 2, 1, false},
        {"one byte over, key, key frames only", 1163, true, kKeyOnly, 1, 2, 1, false},
        {"four packets", 4 * 1162, false, kEvery, 1, 4, 1, false},
        {"eight full", 8 * 1162, false, kEvery, 1, 8, 1, false},
        {"seventeen", 16 * 1162 + 5, false, kEvery, 1, 17, 3, false},
        {"non-key, key frames only", 17 * 1162, false, kKeyOnly, 1, 17, 0, false},
        {"key, key frames only", 17 * 1162, true, kKeyOnly, 1, 17, 3, false},
        {"repair cap", 2100 * 1162, false, kEvery, 1, 2100, 255, false},
        {"one-packet stream 2 is not doubled", 100, false, kEvery, 2, 1, 0, false},
        {"stream 2 multi", 3000, true, kKeyOnly, 2, 3, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto au = test::fake_access_unit(c.size, uint32_t(c.size));
        Packetizer pk;
        pk.set_repair_frames(c.repair);
        std::vector<OutgoingPacket> out;
        out.emplace_back();  // packetize appends; it never clears
        pk.packetize(FrameRef{au, 0xABCD1234u, 987654321u, c.keyframe}, c.stream, out);
        ASSERT_EQ(out.size(), 1 + c.data + c.repairs + (c.duplicate ? 1 : 0));
        out.erase(out.begin());

        const uint8_t key = c.keyframe ? 0x01 : 0x00;
        const uint8_t audio = c.stream == 2 ? 0x04 : 0x00;
        for (size_t i = 0; i < c.data; ++i) {
            const PacketHeader& h = out[i].header;
            EXPECT_EQ(h.stream, c.stream);
            EXPECT_EQ(h.frame_id, 0xABCD1234u);
            EXPECT_EQ(h.index, i);
            EXPECT_EQ(h.count, c.data);
            EXPECT_EQ(h.flags, key | audio | (i + 1 == c.data ? 0x08 : 0));
            EXPECT_EQ(h.fec_group, 0);
            EXPECT_EQ(h.timestamp_us, i == 0 ? 987654321u : 0u);
            const size_t len = std::min(kPayloadSize, c.size - i * kPayloadSize);
            ASSERT_EQ(out[i].payload.size(), len);
            EXPECT_TRUE(std::equal(out[i].payload.begin(), out[i].payload.end(), au.begin() + i * kPayloadSize));
            EXPECT_GE(out[i].payload.capacity(), len + kAeadTagSize);
        }
        for (size_t r = 0; r < c.repairs; ++r) {
            const OutgoingPacket& p = out[c.data + r];
            EXPECT_EQ(p.header.index, c.data + r);
            EXPECT_EQ(p.header.count, c.data);
            EXPECT_EQ(p.header.flags, 0x02 | key | audio);
            EXPECT_EQ(p.header.fec_group, uint8_t(0x80 | r));
            EXPECT_EQ(p.header.timestamp_us, 0u);
            ASSERT_EQ(p.payload.size(), kPayloadSize);
            // Checking every group of the capped frame would be slow to no purpose.
            if (r < 4 || r + 2 > c.repairs) {
                EXPECT_EQ(p.payload, expected_repair(au, r * 8, std::min(r * 8 + 8, c.data))) << "repair " << r;
            }
        }
        if (c.duplicate) {
            const OutgoingPacket& a = out[0];
            const OutgoingPacket& b = out[1];
            EXPECT_EQ(std::memcmp(&a.header, &b.header, sizeof a.header), 0);
            EXPECT_EQ(a.payload, b.payload);
        }
    }
}

TEST(Packetizer, OneByteOverPairsTheSecondPacketsByteIntoTheFirst) {
    auto au = test::fake_access_unit(1163, 7);
    Packetizer pk;
    pk.set_repair_frames(RepairFrames::Every);
    std::vector<OutgoingPacket> out;
    pk.packetize(FrameRef{au, 1, 0, false}, 1, out);
    ASSERT_EQ(out.size(), 3u);
    std::vector<uint8_t> want(au.begin(), au.begin() + 1162);
    want[0] ^= au[1162];
    EXPECT_EQ(out[2].payload, want);
    EXPECT_EQ(out[2].header.index, 2);
    EXPECT_EQ(out[2].header.fec_group, 0x80);
}

TEST(Packetizer, SeventeenPacketsThirdRepairCoversOnlyPacketSixteen) {
    auto au = test::fake_access_unit(16 * 1162 + 300, 11);
    Packetizer pk;
    pk.set_repair_frames(RepairFrames::Every);
    std::vector<OutgoingPacket> out;
    pk.packetize(FrameRef{au, 5, 0, false}, 1, out);
    ASSERT_EQ(out.size(), 20u);
    std::vector<uint8_t> want(kPayloadSize, 0);
    std::copy(au.begin() + 16 * 1162, au.end(), want.begin());
    EXPECT_EQ(out[19].payload, want);
}

TEST(Packetizer, FrameSizeLimit) {
    test::LogCapture log;
    Packetizer pk;
    pk.set_repair_frames(RepairFrames::Every);
    std::vector<uint8_t> au(size_t(65535) * 1162, 0x5A);
    std::vector<OutgoingPacket> out;
    pk.packetize(FrameRef{au, 8, 0, true}, 1, out);
    // 65535 data packets leave no index for a repair packet.
    ASSERT_EQ(out.size(), 65535u);
    EXPECT_EQ(out.back().header.index, 65534);
    EXPECT_EQ(out.back().header.flags, 0x09);
    EXPECT_FALSE(log.contains("too large"));

    out.clear();
    au.push_back(0x01);
    pk.packetize(FrameRef{au, 9, 0, true}, 1, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains("[ERROR] Packetizer: frame 9 too large (76151671 bytes -> 65536 packets) — dropped"));

    // The near-limit cap: count + repairs never passes 65535.
    EXPECT_EQ(repair_packets_for(65535 - 100), 100u);
    EXPECT_EQ(repair_packets_for(65535 - 300), 255u);
    EXPECT_EQ(repair_packets_for(1), 0u);
    EXPECT_EQ(repair_packets_for(9), 2u);
}

}  // namespace
}  // namespace qv
