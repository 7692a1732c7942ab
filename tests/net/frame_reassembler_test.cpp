// Receiving side: sealed datagrams in any order, with losses, back to identical access units.
#include "net/frame_reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "tests/net/net_test_util.h"

namespace qv {
namespace {

enum class Loss { None, FirstOfGroup, LastOfGroup, RandomOfGroup, OneCopyOfDuplicate };

struct RoundTrip {
    std::vector<ReassembledFrame> frames;
    FrameReassemblerStats stats;
    size_t packets = 0;
    size_t dropped = 0;
    bool dropped_first = false;  // data packet 0 of a multi-packet frame was lost
};

std::vector<std::vector<uint8_t>> packetize_sealed(const std::vector<uint8_t>& au, uint32_t frame_id, bool keyframe,
                                                   RepairFrames repair, const Encryption& enc,
                                                   uint64_t ts = 777) {
    Packetizer pk;
    pk.set_repair_frames(repair);
    std::vector<OutgoingPacket> packets;
    pk.packetize(FrameRef{au, frame_id, ts, keyframe}, 1, packets);
    return test::seal_all(enc, packets);
}

RoundTrip round_trip(const std::vector<uint8_t>& au, bool keyframe, RepairFrames repair, Loss loss,
                     uint32_t seed, bool shuffled = true) {
    auto key = test::test_key(uint8_t(seed));
    Encryption enc;
    EXPECT_TRUE(enc.set_key(key.data(), key.size()));
    auto datagrams = packetize_sealed(au, 4242, keyframe, repair, enc);
    RoundTrip rt;
    rt.packets = datagrams.size();

    std::mt19937 rng(seed);
    std::set<size_t> drop;
    if (!datagrams.empty()) {
        const PacketHeader h0 = read_header(datagrams[0].data());
        const size_t count = h0.count;
        const size_t repairs = datagrams.size() - count - (count == 1 ? 1 : 0);
        for (size_t g = 0; g < repairs; ++g) {
            const size_t first = g * 8, size = std::min<size_t>(8, count - first);
            if (loss == Loss::FirstOfGroup) drop.insert(first);
            if (loss == Loss::LastOfGroup) drop.insert(first + size - 1);
            if (loss == Loss::RandomOfGroup) drop.insert(first + rng() % size);
        }
        if (loss == Loss::OneCopyOfDuplicate && count == 1) drop.insert(rng() % 2);
    }
    std::vector<size_t> order(datagrams.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (shuffled) std::shuffle(order.begin(), order.end(), rng);

    FrameReassembler rx;
    EXPECT_TRUE(rx.set_key(key.data(), key.size()));
    for (size_t i : order) {
        if (drop.count(i)) continue;
        PushResult r = rx.push(datagrams[i].data(), datagrams[i].size(), 1000);
        EXPECT_NE(r, PushResult::Bad);
        ReassembledFrame f;
        while (rx.pop(f)) rt.frames.push_back(std::move(f));
    }
    rx.flush();
    rt.dropped = drop.size();
    rt.dropped_first = drop.count(0) && !datagrams.empty() && read_header(datagrams[0].data()).count > 1;
    rt.stats = rx.stats();
    return rt;
}

TEST(FrameReassembler, RoundTripsOverSizesOrdersAndOneLossPerGroup) {
    struct Case {
        const char* name;
        size_t size;
        bool keyframe;
        RepairFrames repair;
    };
    constexpr RepairFrames kEvery = RepairFrames::Every;
    constexpr RepairFrames kKeyOnly = RepairFrames::KeyFramesOnly;
    const Case cases[] = {
        {"empty", 0, false, kEvery},
        {"one byte", 1, false, kEvery},
        {"one payload", 1162, true, kEvery},
        {"one byte over", 1163, false, kEvery},
        {"eight payloads", 8 * 1162, false, kEvery},
        {"seventeen packets", 16 * 1162 + 77, false, kEvery},
        {"key frame, repair for key frames only", 20 * 1162 + 3, true, kKeyOnly},
        {"non-key, repair for key frames only", 20 * 1162 + 3, false, kKeyOnly},
        {"250 KB key frame", 250 * 1024, true, kEvery},
    };
    const Loss losses[] = {Loss::None, Loss::FirstOfGroup, Loss::LastOfGroup, Loss::RandomOfGroup,
                           Loss::OneCopyOfDuplicate};
    uint32_t seed = 1;
    for (const Case& c : cases) {
        auto au = test::fake_access_unit(c.size, seed);
        for (Loss loss : losses) {
          for (bool shuffled : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + " loss " + std::to_string(int(loss)) + (shuffled ? " shuffled" : ""));
            RoundTrip rt = round_trip(au, c.keyframe, c.repair, loss, ++seed, shuffled);
            if (c.size == 0) {
                EXPECT_EQ(rt.packets, 0u);
                EXPECT_TRUE(rt.frames.empty());
                continue;
            }
            ASSERT_EQ(rt.frames.size(), 1u);
            const ReassembledFrame& f = rt.frames[0];
            EXPECT_EQ(f.data, au);
            EXPECT_EQ(f.frame_id, 4242u);
            EXPECT_EQ(f.keyframe, c.keyframe);
            const size_t lost = c.size <= 1162 ? 0 : rt.dropped;  // a lost copy of a doubled packet needs no repair
            EXPECT_EQ(rt.stats.packets_repaired, f.packets_repaired);
            if (shuffled) {
                // A repair packet that comes before the group's last data packet rebuilds it at once.
                EXPECT_GE(f.packets_repaired, lost);
                EXPECT_LE(f.packets_repaired, (c.size + 8 * 1162 - 1) / (8 * 1162));
                EXPECT_TRUE(f.timestamp_known || f.packets_repaired > 0);
            } else {
                EXPECT_EQ(f.packets_repaired, lost);
                EXPECT_EQ(f.timestamp_known, !rt.dropped_first);
            }
            if (f.timestamp_known) {
                EXPECT_EQ(f.timestamp_us, 777u);
            }
            EXPECT_EQ(rt.stats.frames_completed, 1u);
            EXPECT_EQ(rt.stats.frames_dropped_incomplete, 0u);
            EXPECT_EQ(rt.stats.packets_lost, 0u);
            EXPECT_EQ(rt.stats.bad_dropped, 0u);
            EXPECT_EQ(rt.stats.datagrams_received, rt.packets - rt.dropped);
          }
        }
    }
}

TEST(FrameReassembler, LargestFrameRoundTrips) {
    auto au = test::fake_access_unit(size_t(65535) * 1162, 99);
    RoundTrip rt = round_trip(au, true, RepairFrames::Every, Loss::None, 5);
    EXPECT_EQ(rt.packets, 65535u);  // no room left for repair packets
    ASSERT_EQ(rt.frames.size(), 1u);
    EXPECT_TRUE(rt.frames[0].data == au);
}

TEST(FrameReassembler, RebuiltLastPacketDropsOnlyTrailingZeros) {
    auto au = test::fake_access_unit(3 * 1162 + 10, 3);
    au.back() = 0;  // a bitstream ending in a zero byte (e.g. trailing zero padding)
    au[au.size() - 2] = 0x42;
    RoundTrip rt = round_trip(au, true, RepairFrames::KeyFramesOnly, Loss::LastOfGroup, 8, false);
    ASSERT_EQ(rt.frames.size(), 1u);
    EXPECT_TRUE(rt.frames[0].tail_length_inferred);
    EXPECT_EQ(rt.frames[0].data, std::vector<uint8_t>(au.begin(), au.end() - 1));
}

TEST(FrameReassembler, LossBeyondRepairIsCountedNotDelivered) {
    auto key = test::test_key(1);
    Encryption enc;
    ASSERT_TRUE(enc.set_key(key.data(), 32));
    auto au = test::fake_access_unit(10 * 1162, 1);
    auto d = packetize_sealed(au, 10, false, RepairFrames::Every, enc);  // 10 data + 2 repair
    ASSERT_EQ(d.size(), 12u);
    FrameReassembler rx;
    rx.set_key(key.data(), 32);
    for (size_t i = 0; i < d.size(); ++i)
        if (i != 0 && i != 1 && i != 9) rx.push(d[i].data(), d[i].size(), 0);  // two lost in group 0, one in group 1
    ReassembledFrame f;
    EXPECT_FALSE(rx.pop(f));
    EXPECT_EQ(rx.stats().packets_repaired, 1u);
    rx.flush();
    EXPECT_EQ(rx.stats().frames_dropped_incomplete, 1u);
    EXPECT_EQ(rx.stats().packets_lost, 2u);
    EXPECT_EQ(rx.push(d[0].data(), d[0].size(), 0), PushResult::Late);
}

TEST(FrameReassembler, BadInputIsRefusedAndChangesNothing) {
    auto key = test::test_key(2);
    Encryption enc;
    ASSERT_TRUE(enc.set_key(key.data(), 32));
    auto au = test::fake_access_unit(3 * 1162, 2);
    auto d = packetize_sealed(au, 50, true, RepairFrames::Every, enc);  // 3 data + 1 repair

    auto resealed = [&](auto change) {
        PacketHeader h = read_header(d[1].data());
        std::vector<uint8_t> pt(au.begin() + 1162, au.begin() + 2 * 1162);
        change(h, pt);
        std::vector<uint8_t> out(kPacketHeaderSize + pt.size() + 16);
        write_header(h, out.data());
        size_t n = 0;
        EXPECT_TRUE(enc.encrypt_packet(h, pt.data(), pt.size(), out.data() + kPacketHeaderSize, n));
        out.resize(kPacketHeaderSize + n);
        return out;
    };
    auto flipped = [&](size_t at) {
        auto v = d[1];
        v[at] ^= 0x10;
        return v;
    };
    auto other_key = test::test_key(3);
    Encryption other;
    ASSERT_TRUE(other.set_key(other_key.data(), 32));
    std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
        {"empty", {}},
        {"short", std::vector<uint8_t>(d[1].begin(), d[1].begin() + 37)},
        {"header byte", flipped(3)},
        {"frame id byte", flipped(5)},
        {"ciphertext byte", flipped(100)},
        {"tag byte", flipped(d[1].size() - 1)},
        {"other key", test::seal_all(other, {OutgoingPacket{read_header(d[1].data()), {1, 2, 3}}})[0]},
        {"other stream", resealed([](PacketHeader& h, auto&) { h.stream = 2; })},
        {"index past repairs", resealed([](PacketHeader& h, auto&) { h.index = 4; })},
        {"data with repair flag", resealed([](PacketHeader& h, auto&) { h.flags |= PacketFlags::FEC_PACKET; })},
        {"short middle payload", resealed([](PacketHeader&, auto& pt) { pt.resize(100); })},
        {"oversized payload", resealed([](PacketHeader&, auto& pt) { pt.resize(1163); })},
        {"count zero", resealed([](PacketHeader& h, auto&) { h.count = 0; })},
        {"count changed", resealed([](PacketHeader& h, auto&) { h.count = 5; })},
    };
    FrameReassembler rx;
    ASSERT_TRUE(rx.set_key(key.data(), 32));
    // A frame held open first so that "count changed" meets a frame with another count.
    ASSERT_EQ(rx.push(d[0].data(), d[0].size(), 0), PushResult::Accepted);
    for (auto& [name, bytes] : bad) EXPECT_EQ(rx.push(bytes.data(), bytes.size(), 0), PushResult::Bad) << name;
    EXPECT_EQ(rx.stats().bad_dropped, bad.size());
    EXPECT_EQ(rx.frames_in_flight(), 1u);
    for (size_t i = 1; i < d.size(); ++i) rx.push(d[i].data(), d[i].size(), 0);
    ReassembledFrame f;
    ASSERT_TRUE(rx.pop(f));
    EXPECT_EQ(f.data, au);

    FrameReassembler keyless;
    EXPECT_FALSE(keyless.set_key(key.data(), 16));
    EXPECT_EQ(keyless.push(d[0].data(), d[0].size(), 0), PushResult::Bad);
}

// Mangled datagrams (cut, bit flips, grown) never crash and never yield a frame.
TEST(FrameReassembler, MangledDatagramsAreRefused) {
    auto key = test::test_key(9);
    Encryption enc;
    ASSERT_TRUE(enc.set_key(key.data(), 32));
    auto au = test::fake_access_unit(20 * 1162 + 9, 9);
    auto d = packetize_sealed(au, 300, true, RepairFrames::Every, enc);
    FrameReassembler rx;
    rx.set_key(key.data(), 32);
    std::mt19937 rng(12345);
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
        std::vector<uint8_t> m = d[rng() % d.size()];
        switch (rng() % 3) {
            case 0: m.resize(rng() % m.size()); break;
            case 1: m[rng() % m.size()] ^= uint8_t(1 + rng() % 255); break;
            default: m.insert(m.end(), 1 + rng() % 40, uint8_t(rng())); break;
        }
        EXPECT_EQ(rx.push(m.data(), m.size(), 0), PushResult::Bad);
    }
    EXPECT_EQ(rx.stats().bad_dropped, uint64_t(n));
    EXPECT_EQ(rx.frames_in_flight(), 0u);
    for (auto& x : d) rx.push(x.data(), x.size(), 0);
    ReassembledFrame f;
    ASSERT_TRUE(rx.pop(f));
    EXPECT_EQ(f.data, au);
}

TEST(FrameReassembler, DuplicatesAreDeliveredOnce) {
    auto key = test::test_key(4);
    Encryption enc;
    ASSERT_TRUE(enc.set_key(key.data(), 32));
    auto small = packetize_sealed(test::fake_access_unit(500, 4), 1, false, RepairFrames::Every, enc);
    auto big = packetize_sealed(test::fake_access_unit(3000, 5), 2, false, RepairFrames::Every, enc);
    FrameReassembler rx;
    rx.set_key(key.data(), 32);
    EXPECT_EQ(rx.push(small[0].data(), small[0].size(), 0), PushResult::Completed);
    EXPECT_EQ(rx.push(small[1].data(), small[1].size(), 0), PushResult::Duplicate);
    EXPECT_EQ(rx.push(big[0].data(), big[0].size(), 0), PushResult::Accepted);
    EXPECT_EQ(rx.push(big[0].data(), big[0].size(), 0), PushResult::Duplicate);
    for (auto& d : big) rx.push(d.data(), d.size(), 0);
    for (auto& d : big) EXPECT_EQ(rx.push(d.data(), d.size(), 0), PushResult::Duplicate);
    EXPECT_EQ(rx.stats().frames_completed, 2u);
    EXPECT_EQ(rx.ready_count(), 2u);
}

TEST(FrameReassembler, MemoryStaysBoundedByWindowAgeAndCapacity) {
    auto key = test::test_key(6);
    Encryption enc;
    ASSERT_TRUE(enc.set_key(key.data(), 32));
    FrameReassemblerConfig cfg;
    cfg.frame_id_window = 10;
    cfg.max_frames_in_flight = 4;
    cfg.max_age_us = 1000;
    FrameReassembler rx(cfg);
    rx.set_key(key.data(), 32);
    auto first_packet = [&](uint32_t id) {
        return packetize_sealed(test::fake_access_unit(5000, id), id, false, RepairFrames::Every, enc)[0];
    };

    // Capacity: six frames that never complete, at most four held.
    for (uint32_t id = 100; id < 106; ++id) {
        auto d = first_packet(id);
        rx.push(d.data(), d.size(), 0);
        EXPECT_LE(rx.frames_in_flight(), 4u);
    }
    EXPECT_EQ(rx.stats().frames_dropped_incomplete, 2u);
    auto late = first_packet(100);
    EXPECT_EQ(rx.push(late.data(), late.size(), 0), PushResult::Late);

    // Window: a frame id more than ten ahead gives up everything behind it.
    auto ahead = first_packet(120);
    rx.push(ahead.data(), ahead.size(), 0);
    EXPECT_EQ(rx.frames_in_flight(), 1u);
    EXPECT_EQ(rx.stats().frames_dropped_incomplete, 6u);

    // Age: the open frame goes once it is older than 1 ms.
    rx.expire(1001);
    EXPECT_EQ(rx.frames_in_flight(), 0u);
    EXPECT_EQ(rx.stats().frames_dropped_incomplete, 7u);
    EXPECT_EQ(rx.stats().packets_lost, 7u * 4);
}

TEST(FrameReassembler, NewSequenceAndWrapAround) {
    auto key = test::test_key(7);
    Encryption enc;
    ASSERT_TRUE(enc.set_key(key.data(), 32));
    FrameReassembler rx;
    rx.set_key(key.data(), 32);
    auto deliver = [&](uint32_t id) {
        auto au = test::fake_access_unit(2500, id);
        for (auto& d : packetize_sealed(au, id, false, RepairFrames::Every, enc))
            rx.push(d.data(), d.size(), 0);
        ReassembledFrame f;
        bool ok = rx.pop(f) && f.frame_id == id && f.data == au;
        return ok;
    };
    for (uint32_t id : {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u, 2u}) EXPECT_TRUE(deliver(id)) << id;
    EXPECT_EQ(rx.stats().sequence_restarts, 0u);
    for (uint32_t id = 1000; id < 1005; ++id) EXPECT_TRUE(deliver(id)) << id;
    // The agent starts over (a new session with the same reassembler): ids 0, 1, 2 again.
    for (uint32_t id = 0; id < 3; ++id) EXPECT_TRUE(deliver(id)) << "restart " << id;
    EXPECT_EQ(rx.stats().sequence_restarts, 1u);
    // A new key forgets history, so a frame id seen before is a new frame.
    auto key2 = test::test_key(8);
    ASSERT_TRUE(enc.set_key(key2.data(), 32));
    ASSERT_TRUE(rx.set_key(key2.data(), 32));
    EXPECT_TRUE(deliver(2));
}

}  // namespace
}  // namespace qv
