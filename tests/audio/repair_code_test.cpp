// The 4+2 code itself: its field, the message shape, and solving from any four of six blocks.
#include "audio/repair_code.h"

#include <gtest/gtest.h>

#include <random>

#include "audio/gf256.h"

namespace qv::audioparity {
namespace {

TEST(Gf256, ReducesBy0x14DAndTwoGeneratesTheGroup) {
    // x^7 * x = x^8 = x^6 + x^3 + x^2 + 1.
    EXPECT_EQ(gf256::mul(0x80, 0x02), 0x4D);
    unsigned order = 0;
    uint8_t x = 1;
    do {
        x = gf256::mul(x, 2);
        ++order;
    } while (x != 1 && order < 300);
    EXPECT_EQ(order, 255u);
    for (unsigned a = 1; a < 256; ++a) {
        ASSERT_EQ(gf256::mul(uint8_t(a), gf256::inv(uint8_t(a))), 1) << a;
        ASSERT_EQ(gf256::div(gf256::mul(uint8_t(a), 0x3A), 0x3A), a) << a;
    }
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

TEST(RepairCode, AnyFourOfTheSixBlocksGiveTheMessageBack) {
    constexpr size_t kBlock = 37;
    const auto message = random_bytes(4 * kBlock, 7);
    RepairEncoder encoder;
    ASSERT_EQ(encoder.create(message.data(), message.size(), kBlock), CodecResult::Success);
    std::array<std::vector<uint8_t>, kBlockIds> blocks;
    for (unsigned id = 0; id < kBlockIds; ++id) {
        blocks[id].resize(kBlock);
        size_t written = 0;
        ASSERT_EQ(encoder.encode(id, blocks[id].data(), kBlock, written), CodecResult::Success);
        EXPECT_EQ(written, kBlock);
    }
    // The code is systematic: ids 0-3 are the message blocks.
    for (unsigned id = 0; id < 4; ++id)
        EXPECT_TRUE(std::equal(blocks[id].begin(), blocks[id].end(), message.begin() + id * kBlock));

    // Every subset of the six blocks: from four on the message comes back, below four it does not.
    for (unsigned mask = 0; mask < (1u << kBlockIds); ++mask) {
        const int held = __builtin_popcount(mask);
        RepairDecoder decoder;
        ASSERT_EQ(decoder.create(message.size(), kBlock), CodecResult::Success);
        int fed = 0;
        for (unsigned id = 0; id < kBlockIds; ++id) {
            if (!(mask & (1u << id))) continue;
            EXPECT_EQ(decoder.recover(std::vector<uint8_t>(message.size()).data(), message.size()),
                      fed < 4 ? CodecResult::NeedMore : CodecResult::Success);
            ++fed;
            EXPECT_EQ(decoder.decode(id, blocks[id].data(), kBlock),
                      fed < 4 ? CodecResult::NeedMore : CodecResult::Success)
                << "mask " << mask;
        }
        std::vector<uint8_t> out(message.size());
        if (held < 4) {
            EXPECT_EQ(decoder.recover(out.data(), out.size()), CodecResult::NeedMore) << "mask " << mask;
            continue;
        }
        ASSERT_EQ(decoder.recover(out.data(), out.size()), CodecResult::Success) << "mask " << mask;
        EXPECT_EQ(out, message) << "mask " << mask;
    }
}

TEST(RepairCode, RepeatedBlocksDoNotCountAndBadShapesAreRefused) {
    constexpr size_t kBlock = 8;
    const auto message = random_bytes(4 * kBlock, 3);
    RepairEncoder encoder;
    EXPECT_EQ(encoder.create(message.data(), 4 * kBlock - 1, kBlock), CodecResult::InvalidInput);
    EXPECT_EQ(encoder.create(message.data(), 5 * kBlock, kBlock), CodecResult::InvalidInput);
    EXPECT_EQ(encoder.create(nullptr, 4 * kBlock, kBlock), CodecResult::InvalidInput);
    ASSERT_EQ(encoder.create(message.data(), message.size(), kBlock), CodecResult::Success);
    uint8_t block[kBlock];
    size_t written = 0;
    EXPECT_EQ(encoder.encode(6, block, kBlock, written), CodecResult::InvalidInput);
    EXPECT_EQ(encoder.encode(4, block, kBlock - 1, written), CodecResult::InvalidInput);

    RepairDecoder decoder;
    ASSERT_EQ(decoder.create(message.size(), kBlock), CodecResult::Success);
    ASSERT_EQ(encoder.encode(4, block, kBlock, written), CodecResult::Success);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(decoder.decode(4, block, kBlock), CodecResult::NeedMore);
    EXPECT_EQ(decoder.decode(0, message.data(), kBlock - 1), CodecResult::InvalidInput);
    EXPECT_EQ(decoder.decode(6, message.data(), kBlock), CodecResult::InvalidInput);
    EXPECT_EQ(decoder.decode(0, message.data(), kBlock), CodecResult::NeedMore);
    EXPECT_EQ(decoder.decode(1, message.data() + kBlock, kBlock), CodecResult::NeedMore);
    EXPECT_EQ(decoder.decode(3, message.data() + 3 * kBlock, kBlock), CodecResult::Success);
    std::vector<uint8_t> out(message.size());
    EXPECT_EQ(decoder.recover(out.data(), out.size() - 1), CodecResult::InvalidInput);
    ASSERT_EQ(decoder.recover(out.data(), out.size()), CodecResult::Success);
    EXPECT_EQ(out, message);
}

}  // namespace
}  // namespace qv::audioparity
