// The sending side's block rules: which packets form a block and when it gets parity.
#include "audio/parity_block.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::audioparity {
namespace {

using Outcome = ParityBlock::Outcome;

struct Step {
    uint64_t sequence;
    size_t length;
    Outcome outcome;
};

TEST(ParityBlock, BlockRules) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } const kCases[] = {
        {"four 80-byte packets",
         {{8, 80, Outcome::Pending},
          {9, 80, Outcome::Pending},
          {10, 80, Outcome::Pending},
          {11, 80, Outcome::SendParity}}},
        {"a 1101-byte third packet completes the block without parity",
         {{0, 80, Outcome::Pending},
          {1, 80, Outcome::Pending},
          {2, 1101, Outcome::Pending},
          {3, 80, Outcome::SkipParity}}},
        {"1100 bytes still get parity",
         {{0, 1100, Outcome::Pending},
          {1, 80, Outcome::Pending},
          {2, 80, Outcome::Pending},
          {3, 80, Outcome::SendParity}}},
        {"a 1147-byte packet clears the block, the next block is whole",
         {{0, 80, Outcome::Pending},
          {1, 1147, Outcome::Abandoned},
          {2, 80, Outcome::Abandoned},
          {3, 80, Outcome::Abandoned},
          {4, 80, Outcome::Pending},
          {5, 80, Outcome::Pending},
          {6, 80, Outcome::Pending},
          {7, 80, Outcome::SendParity}}},
        {"a gap clears the block",
         {{0, 80, Outcome::Pending},
          {1, 80, Outcome::Pending},
          {3, 80, Outcome::Abandoned},
          {4, 80, Outcome::Pending}}},
        {"joining in the middle of a block waits for the next one",
         {{6, 80, Outcome::Abandoned}, {7, 80, Outcome::Abandoned}, {8, 80, Outcome::Pending}}},
        {"an empty packet cannot join",
         {{0, 80, Outcome::Pending}, {1, 0, Outcome::Abandoned}, {2, 80, Outcome::Abandoned}}},
        {"a slot 0 restarts an unfinished block",
         {{0, 80, Outcome::Pending},
          {1, 80, Outcome::Pending},
          {4, 80, Outcome::Pending},
          {5, 80, Outcome::Pending},
          {6, 80, Outcome::Pending},
          {7, 80, Outcome::SendParity}}},
        {"sequence numbers past 32 bits keep their slots",
         {{0x1'0000'0000ull, 80, Outcome::Pending},
          {0x1'0000'0001ull, 80, Outcome::Pending},
          {0x1'0000'0002ull, 80, Outcome::Pending},
          {0x1'0000'0003ull, 80, Outcome::SendParity}}},
    };
    const std::vector<uint8_t> bytes(1200, 0x5A);
    for (const auto& c : kCases) {
        ParityBlock block;
        for (const auto& s : c.steps)
            EXPECT_EQ(block.add(s.sequence, bytes.data(), s.length, 1000 + s.sequence), s.outcome)
                << c.name << ", sequence " << s.sequence;
    }
}

TEST(ParityBlock, CompletedBlockCarriesItsBaseTheFourthTimestampAndTwoShards) {
    ParityBlock block;
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 4; ++i) packets.emplace_back(80, uint8_t(0x30 + i));
    const uint64_t timestamps[4] = {5'000, 10'000, 15'000, 20'123};
    for (unsigned i = 0; i < 3; ++i)
        ASSERT_EQ(block.add(40 + i, packets[i].data(), 80, timestamps[i]), Outcome::Pending);
    ASSERT_EQ(block.add(43, packets[3].data(), 80, timestamps[3]), Outcome::SendParity);
    EXPECT_EQ(block.base(), 40u);
    EXPECT_EQ(block.timestamp_us(), 20'123u);
    EXPECT_EQ(block.largest(), 80u);

    uint8_t a[kShardBufferSize], b[kShardBufferSize];
    uint8_t* out[2] = {a, b};
    size_t lengths[2] = {};
    ASSERT_EQ(block.encode(out, lengths), Guard::Ok);
    for (unsigned r = 0; r < 2; ++r) {
        EXPECT_EQ(lengths[r], 96u);
        ShardHeader h;
        ASSERT_EQ(parse_shard(out[r], lengths[r], h), Guard::Ok);
        EXPECT_EQ(h.repair_index, r);
        for (uint16_t len : {h.orig_len[0], h.orig_len[1], h.orig_len[2], h.orig_len[3]}) EXPECT_EQ(len, 80);
    }
    // The repairs rebuild the first two packets from the last two.
    BlockDecoder decoder;
    ShardHeader h;
    ASSERT_EQ(parse_shard(out[0], lengths[0], h), Guard::Ok);
    ASSERT_EQ(decoder.add(false, 2, h, packets[2].data(), 80), Guard::Ok);
    ASSERT_EQ(decoder.add(false, 3, h, packets[3].data(), 80), Guard::Ok);
    ASSERT_EQ(decoder.add(true, 0, h, a + kShardHeaderSize, 80), Guard::Ok);
    ASSERT_EQ(decoder.add(true, 1, h, b + kShardHeaderSize, 80), Guard::Ok);
    std::vector<std::vector<uint8_t>> rebuilt;
    ASSERT_TRUE(decoder.recover(rebuilt));
    EXPECT_EQ(rebuilt[0], packets[0]);
    EXPECT_EQ(rebuilt[1], packets[1]);
}

}  // namespace
}  // namespace qv::audioparity
