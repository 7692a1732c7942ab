// The parity wire format: shards byte-exact against the launcher's golden vectors, every
// two-loss pattern recovered, the shard and block guards, the parity nonce.
#include "audio/audio_parity.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/audio/parity_vectors.h"

namespace qv::audioparity {
namespace {

struct Encoded {
    Guard guard = Guard::EncodeFailed;
    std::array<std::vector<uint8_t>, 2> shards;
};

Encoded encode(const std::array<std::vector<uint8_t>, 4>& data) {
    const uint8_t* ptrs[4];
    size_t lengths[4];
    for (unsigned i = 0; i < 4; ++i) {
        ptrs[i] = data[i].data();
        lengths[i] = data[i].size();
    }
    std::array<std::array<uint8_t, kShardBufferSize>, 2> buffers{};
    uint8_t* out[2] = {buffers[0].data(), buffers[1].data()};
    size_t out_lengths[2] = {};
    Encoded e;
    e.guard = encode_block(ptrs, lengths, out, out_lengths);
    if (e.guard == Guard::Ok)
        for (unsigned r = 0; r < 2; ++r) e.shards[r].assign(out[r], out[r] + out_lengths[r]);
    return e;
}

TEST(AudioParity, ShardsMatchTheGoldenVectorsAndAnyTwoLossesAreRecovered) {
    std::string error;
    const auto vectors = test::load_parity_vectors(error);
    ASSERT_FALSE(vectors.empty()) << error;
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.lengths);
        const Encoded e = encode(v.data);
        ASSERT_EQ(e.guard, Guard::Ok);
        size_t shard_len = 0;
        for (const auto& d : v.data) shard_len = std::max(shard_len, d.size());
        for (unsigned r = 0; r < 2; ++r) {
            ShardHeader h;
            ASSERT_EQ(parse_shard(e.shards[r].data(), e.shards[r].size(), h), Guard::Ok);
            EXPECT_EQ(h.shard_len, shard_len);
            EXPECT_EQ(h.repair_index, r);
            for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(h.orig_len[i], v.data[i].size());
            std::vector<uint8_t> symbol(e.shards[r].begin() + kShardHeaderSize, e.shards[r].end());
            EXPECT_EQ(symbol, v.repair[r]) << "repair " << r << " is not the launcher's symbol";
        }

        // Shards 0-3 the packets, 4-5 the repairs; every pattern of losses: up to two are
        // repaired byte for byte, three or more leave the block unrecoverable.
        for (unsigned lost = 0; lost < (1u << 6); ++lost) {
            SCOPED_TRACE("lost shards 0x" + std::to_string(lost));
            BlockDecoder decoder;
            ShardHeader h;
            ASSERT_EQ(parse_shard(e.shards[0].data(), e.shards[0].size(), h), Guard::Ok);
            ASSERT_TRUE(decoder.init_from(h));
            for (unsigned s = 0; s < 6; ++s) {
                if (lost & (1u << s)) continue;
                Guard g = s < 4 ? decoder.add(false, s, h, v.data[s].data(), v.data[s].size())
                                : decoder.add(true, s - 4, h, e.shards[s - 4].data() + kShardHeaderSize,
                                              e.shards[s - 4].size() - kShardHeaderSize);
                ASSERT_EQ(g, Guard::Ok) << guard_name(g);
            }
            std::vector<std::vector<uint8_t>> out;
            if (__builtin_popcount(lost) > 2) {
                EXPECT_FALSE(decoder.can_recover());
                EXPECT_FALSE(decoder.recover(out));
                continue;
            }
            ASSERT_TRUE(decoder.can_recover());
            ASSERT_TRUE(decoder.recover(out));
            ASSERT_EQ(out.size(), 4u);
            for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(out[i], v.data[i]) << "packet " << i;
        }
    }
}

TEST(AudioParity, EncodeBlockRefusesPacketsThatCannotFormAShard) {
    const std::vector<uint8_t> p80(80, 7), p1146(1146, 9), p1147(1147, 1), empty;
    struct Case {
        const char* name;
        std::array<std::vector<uint8_t>, 4> data;
        Guard guard;
    } const kCases[] = {
        {"four 80-byte packets", {p80, p80, p80, p80}, Guard::Ok},
        {"the longest a shard can be", {p80, p1146, p80, p80}, Guard::Ok},
        {"one byte over the media payload", {p80, p80, p1147, p80}, Guard::BadShardLen},
        {"an empty packet", {p80, empty, p80, p80}, Guard::BadShardLen},
    };
    for (const auto& c : kCases) EXPECT_EQ(encode(c.data).guard, c.guard) << c.name;

    const uint8_t* ptrs[4] = {p80.data(), nullptr, p80.data(), p80.data()};
    size_t lengths[4] = {80, 80, 80, 80};
    uint8_t a[kShardBufferSize], b[kShardBufferSize];
    uint8_t* out[2] = {a, b};
    size_t out_lengths[2] = {};
    EXPECT_EQ(encode_block(ptrs, lengths, out, out_lengths), Guard::BadShardLen);
    ptrs[1] = p80.data();
    uint8_t* no_out[2] = {a, nullptr};
    EXPECT_EQ(encode_block(ptrs, lengths, no_out, out_lengths), Guard::EncodeFailed);
    EXPECT_EQ(encode_block(nullptr, lengths, out, out_lengths), Guard::EncodeFailed);
    ASSERT_EQ(encode_block(ptrs, lengths, out, out_lengths), Guard::Ok);
    EXPECT_EQ(out_lengths[0], 96u);
    EXPECT_EQ(out_lengths[1], 96u);
}

std::vector<uint8_t> shard_bytes(uint16_t shard_len, uint8_t data_count, uint8_t repair_count, uint8_t index,
                                 uint8_t version, std::array<uint16_t, 4> orig, size_t symbol_bytes) {
    ShardHeader h;
    h.shard_len = shard_len;
    h.data_count = data_count;
    h.repair_count = repair_count;
    h.repair_index = index;
    h.version = version;
    for (unsigned i = 0; i < 4; ++i) h.orig_len[i] = orig[i];
    std::vector<uint8_t> bytes(kShardHeaderSize + symbol_bytes, 0xEE);
    write_shard_header(h, bytes.data());
    return bytes;
}

TEST(AudioParity, ShardGuardsInTheirOrder) {
    const std::array<uint16_t, 4> o80 = {80, 80, 80, 80};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        Guard header_guard;
        Guard shard_guard;
    } const kCases[] = {
        {"well formed", shard_bytes(80, 4, 2, 1, 1, o80, 80), Guard::Ok, Guard::Ok},
        {"fifteen bytes", std::vector<uint8_t>(15, 0), Guard::Truncated, Guard::Truncated},
        {"version 2", shard_bytes(80, 4, 2, 0, 2, o80, 80), Guard::BadVersion, Guard::BadVersion},
        {"version 2 wins over a bad count", shard_bytes(80, 3, 2, 0, 2, o80, 80), Guard::BadVersion,
         Guard::BadVersion},
        {"three data shards", shard_bytes(80, 3, 2, 0, 1, o80, 80), Guard::BadBlockLen, Guard::BadBlockLen},
        {"one repair", shard_bytes(80, 4, 1, 0, 1, o80, 80), Guard::BadRepairCount, Guard::BadRepairCount},
        {"repair index 2", shard_bytes(80, 4, 2, 2, 1, o80, 80), Guard::BadRepairIndex,
         Guard::BadRepairIndex},
        {"shard_len 0", shard_bytes(0, 4, 2, 0, 1, {0, 0, 0, 0}, 0), Guard::BadShardLen, Guard::BadShardLen},
        {"shard_len 1147", shard_bytes(1147, 4, 2, 0, 1, o80, 1147), Guard::BadShardLen, Guard::BadShardLen},
        {"orig_len above shard_len", shard_bytes(80, 4, 2, 0, 1, {80, 81, 80, 80}, 80), Guard::BadOrigLen,
         Guard::BadOrigLen},
        {"17 + shard_len bytes", shard_bytes(80, 4, 2, 0, 1, o80, 81), Guard::Ok, Guard::BadPayloadLen},
        {"15 + shard_len bytes", shard_bytes(80, 4, 2, 0, 1, o80, 79), Guard::Ok, Guard::BadPayloadLen},
    };
    for (const auto& c : kCases) {
        ShardHeader h;
        Guard g = parse_shard_header(c.bytes.data(), c.bytes.size(), h);
        EXPECT_EQ(g, c.header_guard) << c.name << ": " << guard_name(g);
        g = parse_shard(c.bytes.data(), c.bytes.size(), h);
        EXPECT_EQ(g, c.shard_guard) << c.name << ": " << guard_name(g);
    }
    ShardHeader h;
    EXPECT_EQ(parse_shard(nullptr, 96, h), Guard::Truncated);
}

TEST(AudioParity, GuardNames) {
    const std::pair<Guard, const char*> kNames[] = {
        {Guard::Ok, "ok"},
        {Guard::Truncated, "truncated"},
        {Guard::BadBlockLen, "bad_block_len"},
        {Guard::BadRepairCount, "bad_repair_count"},
        {Guard::BadRepairIndex, "bad_repair_index"},
        {Guard::BadVersion, "bad_version"},
        {Guard::BadShardLen, "bad_shard_len"},
        {Guard::BadOrigLen, "bad_orig_len"},
        {Guard::BadPayloadLen, "bad_payload_len"},
        {Guard::Duplicate, "duplicate"},
        {Guard::BadIndex, "bad_index"},
        {Guard::EncodeFailed, "encode_failed"},
        {Guard::DecodeFailed, "decode_failed"},
        {Guard(13), "unknown"},
        {Guard(255), "unknown"},
    };
    for (const auto& [guard, name] : kNames) EXPECT_STREQ(guard_name(guard), name) << int(guard);
}

class BlockDecoderTest : public testing::Test {
protected:
    void SetUp() override {
        for (unsigned i = 0; i < 4; ++i) data_[i] = std::vector<uint8_t>(60 + 10 * i, uint8_t(0x10 + i));
        encoded_ = encode(data_);
        ASSERT_EQ(encoded_.guard, Guard::Ok);
        ASSERT_EQ(parse_shard(encoded_.shards[0].data(), encoded_.shards[0].size(), header_), Guard::Ok);
    }
    Guard add_source(BlockDecoder& d, unsigned i) {
        return d.add(false, i, header_, data_[i].data(), data_[i].size());
    }
    Guard add_repair(BlockDecoder& d, unsigned r) {
        return d.add(true, r, header_, encoded_.shards[r].data() + kShardHeaderSize, header_.shard_len);
    }

    std::array<std::vector<uint8_t>, 4> data_;
    Encoded encoded_;
    ShardHeader header_;
};

TEST_F(BlockDecoderTest, DuplicatesIndicesAndLengthsAreGuarded) {
    BlockDecoder d;
    ASSERT_EQ(add_source(d, 2), Guard::Ok);
    EXPECT_EQ(add_source(d, 2), Guard::Duplicate);
    EXPECT_EQ(d.add(false, 4, header_, data_[0].data(), data_[0].size()), Guard::BadIndex);
    EXPECT_EQ(d.add(true, 2, header_, data_[0].data(), header_.shard_len), Guard::BadIndex);
    EXPECT_EQ(d.add(true, 0, header_, data_[0].data(), header_.shard_len - 1u), Guard::BadPayloadLen);
    const std::vector<uint8_t> too_long(header_.shard_len + 1u, 0);
    EXPECT_EQ(d.add(false, 0, header_, too_long.data(), too_long.size()), Guard::BadPayloadLen);
    EXPECT_EQ(d.add(false, 0, header_, nullptr, 10), Guard::BadPayloadLen);
    ShardHeader other = header_;
    other.shard_len = uint16_t(header_.shard_len + 1);
    EXPECT_EQ(d.add(false, 0, other, data_[0].data(), data_[0].size()), Guard::BadShardLen);
    EXPECT_FALSE(d.init_from(other));
    other = header_;
    other.orig_len[1] = uint16_t(header_.orig_len[1] - 1);
    EXPECT_EQ(d.add(false, 0, other, data_[0].data(), data_[0].size()), Guard::BadOrigLen);
    EXPECT_FALSE(d.init_from(other));
    EXPECT_TRUE(d.init_from(header_));
    ASSERT_EQ(add_repair(d, 1), Guard::Ok);
    EXPECT_EQ(add_repair(d, 1), Guard::Duplicate);
}

TEST_F(BlockDecoderTest, ThreeShardsCannotRecoverAFourthCan) {
    BlockDecoder d;
    std::vector<std::vector<uint8_t>> out;
    EXPECT_FALSE(d.can_recover());
    ASSERT_EQ(add_source(d, 0), Guard::Ok);
    ASSERT_EQ(add_source(d, 3), Guard::Ok);
    ASSERT_EQ(add_repair(d, 0), Guard::Ok);
    EXPECT_FALSE(d.can_recover());
    EXPECT_FALSE(d.recover(out));
    ASSERT_EQ(add_repair(d, 1), Guard::Ok);
    EXPECT_FALSE(d.have_all_sources());
    ASSERT_TRUE(d.can_recover());
    ASSERT_TRUE(d.recover(out));
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(out[i], data_[i]) << i;
}

TEST_F(BlockDecoderTest, AllSourcesComeBackCutToTheirLengths) {
    BlockDecoder d;
    for (unsigned i = 0; i < 4; ++i) ASSERT_EQ(add_source(d, i), Guard::Ok);
    ASSERT_TRUE(d.have_all_sources());
    std::vector<std::vector<uint8_t>> out;
    ASSERT_TRUE(d.recover(out));
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(out[i], data_[i]) << i;
}

TEST(AudioParity, ParityNonceDiffersFromTheDataNonceOnlyInItsPad) {
    uint8_t data[kNonceSize], repair0[kNonceSize], repair1[kNonceSize];
    const uint8_t data_flags = PacketFlags::AUDIO | PacketFlags::END_OF_FRAME;
    const uint8_t parity_flags = PacketFlags::AUDIO | PacketFlags::AUDIO_PARITY;
    build_nonce(kAudioStream, 0x01020304, 0, data_flags, data);
    build_nonce(kAudioStream, 0x01020304, 0, parity_flags, repair0);
    build_nonce(kAudioStream, 0x01020304, 1, parity_flags, repair1);
    EXPECT_EQ(std::memcmp(data, repair0, 10), 0);
    EXPECT_EQ(data[10], 0x00);
    EXPECT_EQ(data[11], 0x00);
    EXPECT_EQ(repair0[10], 0xC3);
    EXPECT_EQ(repair0[11], 0xA5);
    EXPECT_EQ(repair1[8], 1);
    EXPECT_NE(std::memcmp(repair0, repair1, kNonceSize), 0);
}

}  // namespace
}  // namespace qv::audioparity
