// The launcher's audio side fed with what the agent sends: sealed Opus packets of a tone and
// their repair shards, with losses, reordering, duplicates and foreign datagrams.
#include "tools/launcher/audio_receiver.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "net/encryption.h"
#include "tests/launcher/audio_datagrams.h"

namespace qv::launcher {
namespace {

std::vector<uint8_t> key_of(uint8_t seed) { return std::vector<uint8_t>(32, seed); }

using Datagram = test::AudioDatagram;

// What the agent sends for `packets` packets of a tone from sequence number `first`.
std::vector<Datagram> agent_stream(int packets, bool parity, const std::vector<uint8_t>& key,
                                   uint32_t first = 0) {
    test::ToneAudioSource source;
    EXPECT_TRUE(source.init(key.data(), key.size()));
    std::vector<Datagram> out;
    for (int n = 0; n < packets; ++n) {
        auto datagrams = source.next(first + uint32_t(n), 1000 + 5000ull * n, parity);
        EXPECT_EQ(source.last_packet_size(), 80u);
        for (auto& d : datagrams) out.push_back(std::move(d));
    }
    return out;
}

AudioReceiverStats receive(const std::vector<Datagram>& stream,
                           const std::function<bool(const Datagram&)>& drop,
                           const std::vector<uint8_t>& key) {
    AudioReceiver rx;
    EXPECT_TRUE(rx.open());
    rx.set_key(key);
    int64_t t = 1'000'000;
    for (const auto& d : stream) {
        if (!d.parity) t += 5000;
        if (!drop(d)) rx.push(d.bytes.data(), d.bytes.size(), t);
    }
    rx.flush();
    return rx.stats();
}

TEST(AudioReceiver, LossesAreRebuiltFromParityWhereTheBlockAllows) {
    const auto key = key_of(3);
    const auto stream = agent_stream(80, true, key);  // 20 blocks
    struct Case {
        const char* name;
        std::function<bool(const Datagram&)> drop;
        uint64_t packets, recovered, lost;
    } const kCases[] = {
        {"nothing lost", [](const Datagram&) { return false; }, 80, 0, 0},
        {"one packet of every block", [](const Datagram& d) { return !d.parity && d.id % 4 == 1; }, 60, 20,
         0},
        {"two packets of one block",
         [](const Datagram& d) { return !d.parity && (d.id == 41 || d.id == 42); }, 78, 2, 0},
        {"a packet and a repair of one block",
         [](const Datagram& d) {
             return (!d.parity && d.id == 9) || (d.parity && d.id == 8 && d.index == 0);
         },
         79, 1, 0},
        {"three packets of one block are beyond the parity",
         [](const Datagram& d) { return !d.parity && d.id >= 20 && d.id <= 22; }, 77, 0, 3},
        {"all parity lost", [](const Datagram& d) { return d.parity || d.id == 50; }, 79, 0, 1},
        // The stream starts with its first packet that arrives: nothing before it was due.
        {"the very first packet lost", [](const Datagram& d) { return !d.parity && d.id == 0; }, 79, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto st = receive(stream, c.drop, key);
        EXPECT_EQ(st.packets, c.packets);
        EXPECT_EQ(st.recovered, c.recovered);
        EXPECT_EQ(st.lost, c.lost);
        EXPECT_EQ(st.concealed, c.lost);
        EXPECT_EQ(st.decoded, c.packets + c.recovered);
        EXPECT_EQ(st.decode_errors, 0u);
        EXPECT_EQ(st.rejected, 0u);
        EXPECT_NEAR(st.tone_hz, 440, 3);
    }
}

uint64_t span_of(const AudioReceiverStats& st) { return st.last_sequence - st.first_sequence + 1; }

// The figures a test reads from a run add up: every slot of the sequence span was received,
// rebuilt or lost, and played out once (decoded or concealed).
void expect_accounted(const AudioReceiverStats& st, bool every_slot_played = true) {
    EXPECT_EQ(st.packets - st.duplicates - st.late + st.recovered + st.lost, span_of(st));
    if (every_slot_played) {
        EXPECT_EQ(st.decoded + st.concealed, span_of(st));
    }
}

TEST(AudioReceiver, EverySlotOfTheSpanIsAccountedForAtTheStreamsEnds) {
    const auto key = key_of(9);
    const auto stream = agent_stream(80, true, key);
    auto data = [](uint32_t from, uint32_t to) {
        return [=](const Datagram& d) { return !d.parity && d.id >= from && d.id <= to; };
    };
    struct Case {
        const char* name;
        std::function<bool(const Datagram&)> drop;
        uint64_t first, last, recovered, lost;
    } const kCases[] = {
        // The shards follow the fourth packet: it was sent, and they rebuild it.
        {"the last packet lost, its shards arrived", data(79, 79), 0, 79, 1, 0},
        {"the last two packets and a shard lost",
         [](const Datagram& d) {
             return (!d.parity && d.id >= 78) || (d.parity && d.id == 76 && d.index == 1);
         },
         0, 79, 0, 2},
        {"the run stops between the last packet and its shards",
         [](const Datagram& d) { return d.parity && d.id == 76; }, 0, 79, 0, 0},
        // Blocks 40 and 44 play out when block 48 arrives; the losses in them were due by then.
        {"six packets in a row across a block boundary", data(42, 47), 0, 79, 2, 4},
        {"three whole blocks", data(36, 47), 0, 79, 0, 12},
        {"a block's shards before the first packet", data(0, 3), 4, 79, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto st = receive(stream, c.drop, key);
        EXPECT_EQ(st.first_sequence, c.first);
        EXPECT_EQ(st.last_sequence, c.last);
        EXPECT_EQ(st.recovered, c.recovered);
        EXPECT_EQ(st.lost, c.lost);
        expect_accounted(st);
    }
}

TEST(AudioReceiver, APacketFromBeforeTheFirstBlockStaysOutsideTheSpan) {
    const auto key = key_of(10);
    auto stream = agent_stream(40, true, key);
    // Layout: d0 d1 d2 d3 r0 r1 d4 ...: d4 comes first, so block 0 counts as played out.
    std::rotate(stream.begin(), stream.begin() + 6, stream.begin() + 7);
    const auto st = receive(
        stream, [](const Datagram&) { return false; }, key);
    EXPECT_EQ(st.late, 4u);
    EXPECT_EQ(st.first_sequence, 4u);
    EXPECT_EQ(st.lost, 0u);
    expect_accounted(st);
}

TEST(AudioReceiver, ALongSilenceIsCountedWithoutLosingWhatWasHeld) {
    const auto key = key_of(11);
    // More than 10 s between packet 39 and packet 2100.
    auto stream = agent_stream(40, true, key);
    for (auto& d : agent_stream(40, true, key, 2100)) stream.push_back(std::move(d));
    const auto st = receive(
        stream, [](const Datagram&) { return false; }, key);
    EXPECT_EQ(st.packets, 80u);
    EXPECT_EQ(st.decoded, 80u) << "the blocks held at the silence still play";
    EXPECT_EQ(st.lost, 2100u - 40u);
    expect_accounted(st, false);
}

TEST(AudioReceiver, AccountingHoldsForAnyLossAndAnyEnd) {
    const auto key = key_of(12);
    const auto stream = agent_stream(120, true, key);
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // 10 % of all datagrams lost, and the run stops anywhere in the last 30 of them.
        const size_t stop = stream.size() - random() % 30;
        size_t n = 0;
        const auto st = receive(
            stream, [&](const Datagram&) { return n++ >= stop || random() % 10 == 0; }, key);
        expect_accounted(st);
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(AudioReceiver, ReorderedAndRepeatedPacketsPlayOutInOrder) {
    const auto key = key_of(4);
    auto stream = agent_stream(40, true, key);
    // Layout: d0 d1 d2 d3 r0 r1 d4 d5 d6 d7 r0 r1 ... Swap packets within the first two blocks
    // (the very first one included) and send d7 twice.
    std::swap(stream[0], stream[2]);
    std::swap(stream[7], stream[8]);
    ASSERT_FALSE(stream[9].parity);
    stream.insert(stream.begin() + 12, stream[9]);
    const auto st = receive(
        stream, [](const Datagram&) { return false; }, key);
    EXPECT_EQ(st.packets, 41u);
    EXPECT_EQ(st.duplicates, 1u);
    EXPECT_EQ(st.lost, 0u);
    EXPECT_EQ(st.decoded, 40u);
    EXPECT_EQ(st.parity, 20u);
}

TEST(AudioReceiver, ForeignDatagramsAreRejected) {
    const auto key = key_of(5);
    auto stream = agent_stream(8, true, key);
    AudioReceiver rx;
    ASSERT_TRUE(rx.open());
    rx.set_key(key);
    auto other_key = agent_stream(4, true, key_of(6), 100);
    ASSERT_EQ(stream[1].bytes.size(), kPacketHeaderSize + 80 + kAeadTagSize);
    std::vector<uint8_t> tampered(stream[1].bytes.begin(), stream[1].bytes.end());
    tampered.at(kPacketHeaderSize + 3) ^= 0x10;
    // Sealed properly as a parity symbol, but what it carries is Opus bytes, not a shard.
    Encryption enc;
    ASSERT_TRUE(enc.set_key(key.data(), key.size()));
    PacketHeader h{};
    h.stream = kAudioStream;
    h.frame_id = 4;
    h.count = 4;
    h.flags = PacketFlags::AUDIO | PacketFlags::AUDIO_PARITY;
    std::vector<uint8_t> not_a_shard(kPacketHeaderSize + 80 + kAeadTagSize);
    write_header(h, not_a_shard.data());
    const std::vector<uint8_t> opus(80, 0x33);
    size_t sealed = 0;
    ASSERT_TRUE(
        enc.encrypt_packet(h, opus.data(), opus.size(), not_a_shard.data() + kPacketHeaderSize, sealed));
    auto video = stream[0].bytes;
    video[0] = 1;  // stream 1: also breaks the tag, either is enough
    const std::vector<std::vector<uint8_t>> foreign = {other_key[0].bytes, tampered, not_a_shard, video,
                                                       std::vector<uint8_t>(37, 0)};
    for (const auto& f : foreign) rx.push(f.data(), f.size(), 1);
    EXPECT_EQ(rx.stats().rejected, foreign.size());
    EXPECT_EQ(rx.stats().packets, 0u);
    EXPECT_EQ(rx.stats().parity, 0u);
}

TEST(AudioReceiver, ArrivalSpacingAndANewKeyAfterAReconnect) {
    const auto first = key_of(7), second = key_of(8);
    const auto before = agent_stream(10, false, first);
    const auto after = agent_stream(10, false, second, 10);
    AudioReceiver rx;
    ASSERT_TRUE(rx.open());
    rx.set_key(first);
    int64_t t = 5'000'000;
    for (const auto& d : before) rx.push(d.bytes.data(), d.bytes.size(), t += 5000);
    rx.set_key(second);
    // A stray packet of the old key, then the restarted stream.
    rx.push(before[9].bytes.data(), before[9].bytes.size(), t += 1000);
    t += 300'000;
    for (const auto& d : after) rx.push(d.bytes.data(), d.bytes.size(), t += 5000);
    rx.flush();
    const auto& st = rx.stats();
    EXPECT_EQ(st.packets, 20u);
    EXPECT_EQ(st.after_key, 10u);
    EXPECT_EQ(st.rejected, 1u);
    EXPECT_EQ(st.lost, 0u) << "the reconnect pause is no loss";
    ASSERT_EQ(st.interarrival_ms.size(), 19u);
    EXPECT_DOUBLE_EQ(st.interarrival_ms[0], 5.0);
    EXPECT_DOUBLE_EQ(*std::max_element(st.interarrival_ms.begin(), st.interarrival_ms.end()), 306.0);
    EXPECT_EQ(st.first_sequence, 0u);
    EXPECT_EQ(st.last_sequence, 19u);
}

}  // namespace
}  // namespace qv::launcher
