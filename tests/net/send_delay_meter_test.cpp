// The local send path from transmit stamps: waits, drops, and the capacity of a queue that holds
// datagrams, on made-up stamps.
#include "net/send_delay_meter.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

constexpr int64_t kMs = 1'000'000;

struct Sent {
    uint32_t key;
    int64_t sent_ms;
    uint64_t bytes_through;
    bool frame_end;
};
struct Back {
    uint32_t key;
    int64_t left_ms;
};

TEST(SendDelayMeter, StampsGiveWaitsDropsAndTheCapacityOfABusyQueue) {
    struct Case {
        const char* name;
        std::vector<Sent> sent;
        std::vector<Back> back;
        uint64_t delay_samples;
        double delay_ms;
        uint64_t drops;
        uint64_t capacity_samples;
        double capacity_kbps;
    };
    const Case cases[] = {
        {"a frame's last datagram that waited 20 ms", {{0, 100, 1200, false}, {1, 101, 12000, true}},
         {{0, 100}, {1, 121}}, 1, 20.0, 0, 0, 0},
        {"a first datagram's wait is no frame sample", {{0, 100, 1200, false}}, {{0, 130}}, 0, 0, 0, 0, 0},
        {"stamps asked for before one that came back are drops",
         {{0, 100, 1200, false}, {1, 101, 2400, true}, {2, 117, 3600, false}, {3, 118, 4800, true}},
         {{3, 150}}, 1, 32.0, 3, 0, 0},
        // 10000 bytes between two departures 10 ms apart, the second queued before the first left.
        {"back-to-back departures: 8 Mbit/s", {{0, 100, 1200, false}, {1, 101, 11200, true}},
         {{0, 110}, {1, 120}}, 1, 19.0, 0, 1, 8000.0},
        {"a queue that emptied in between tells nothing of the capacity", {{0, 100, 1200, false}, {1, 115, 11200, true}},
         {{0, 110}, {1, 120}}, 1, 5.0, 0, 0, 0},
        {"no capacity across a drop", {{0, 100, 1200, false}, {1, 101, 11200, true}, {2, 102, 21200, false}},
         {{0, 110}, {2, 130}}, 0, 0, 1, 0, 0},
        {"a stamp that is not ours is ignored", {{5, 100, 1200, true}}, {{4, 120}, {9, 130}}, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SendDelayMeter meter;
        for (const Sent& s : c.sent) meter.on_sent(s.key, s.sent_ms * kMs, s.bytes_through, s.frame_end);
        for (const Back& b : c.back) meter.on_left(b.key, b.left_ms * kMs);
        const SendDelayFigures& f = meter.figures();
        EXPECT_EQ(f.delay_samples, c.delay_samples) << c.name;
        EXPECT_DOUBLE_EQ(f.delay_ms, c.delay_ms) << c.name;
        EXPECT_EQ(f.drops, c.drops) << c.name;
        EXPECT_EQ(f.capacity_samples, c.capacity_samples) << c.name;
        EXPECT_DOUBLE_EQ(f.capacity_kbps, c.capacity_kbps) << c.name;
    }
}

TEST(SendDelayMeter, StampKeysWrapAround) {
    SendDelayMeter meter;
    meter.on_sent(0xFFFFFFFFu, 100 * kMs, 1200, true);
    meter.on_sent(0, 101 * kMs, 2400, true);
    meter.on_left(0, 110 * kMs);
    EXPECT_EQ(meter.figures().drops, 1u) << "key 0 comes after 0xFFFFFFFF";
    EXPECT_DOUBLE_EQ(meter.figures().delay_ms, 9.0);
}

}  // namespace
}  // namespace qv
