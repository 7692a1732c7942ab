// The table-of-contents reading that the self-test holds libopus's packet parser against.
#include "selftest/opus_toc.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

TEST(OpusToc, SamplesFollowTheConfigurationAndTheFrameCount) {
    struct Case {
        std::vector<uint8_t> packet;
        int rate;
        int samples;
        const char* what;
    };
    const Case kCases[] = {
        {{29 << 3}, 48000, 240, "CELT fullband 5 ms, one frame"},
        {{28 << 3}, 48000, 120, "CELT fullband 2.5 ms"},
        {{(31 << 3) | 0x04}, 48000, 960, "CELT 20 ms, stereo bit set"},
        {{(29 << 3) | 1}, 48000, 480, "code 1: two frames of equal size"},
        {{(29 << 3) | 2, 10}, 48000, 480, "code 2: two frames of different size"},
        {{(29 << 3) | 3, 0x83}, 48000, 720, "code 3: the count (3) is in the low six bits"},
        {{(29 << 3) | 3}, 48000, -1, "code 3 without its count byte"},
        {{1 << 3}, 48000, 960, "SILK narrowband 20 ms"},
        {{11 << 3}, 48000, 2880, "SILK wideband 60 ms"},
        {{12 << 3}, 48000, 480, "hybrid 10 ms"},
        {{15 << 3}, 48000, 960, "hybrid fullband 20 ms"},
        {{29 << 3}, 24000, 120, "5 ms at 24 kHz"},
        {{}, 48000, -1, "empty packet"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(opus_toc_packet_samples(c.packet.data(), c.packet.size(), c.rate), c.samples) << c.what;
}

TEST(OpusToc, OnlyConfigurations16To31AreCeltOnly) {
    EXPECT_FALSE(opus_toc_is_celt_only(0));
    EXPECT_FALSE(opus_toc_is_celt_only(15 << 3 | 7));
    EXPECT_TRUE(opus_toc_is_celt_only(16 << 3));
    EXPECT_TRUE(opus_toc_is_celt_only(0xFF));
}

}  // namespace
}  // namespace qv
