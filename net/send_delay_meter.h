#pragma once
// What the kernel's transmit timestamps say about the local send path: how long a datagram
// waited between the socket and the wire (a slow uplink, a full Wi-Fi queue, a shaper on this
// PC), which datagrams a local queue dropped, and how fast a local queue drains while it holds
// datagrams (the uplink's capacity). Pure: it is told what was stamped and when the stamps came
// back; UdpSender does the socket side.
//
// Stamps are numbered by the socket in the order they were asked for; a local queue is first in,
// first out, so a stamp that comes back after a later one never will: that datagram was dropped.
#include <cstddef>
#include <cstdint>

#include "net/fixed_ring.h"

namespace qv {

struct SendDelayFigures {
    uint64_t delay_samples = 0;  // frames whose last datagram's stamp came back
    double delay_ms = 0;         // the latest of them
    uint64_t drops = 0;          // stamped datagrams a local queue dropped
    uint64_t capacity_samples = 0;
    double capacity_kbps = 0;  // the latest, in datagram bytes
};

class SendDelayMeter {
public:
    static constexpr size_t kMaxPending = 256;
    static constexpr size_t kMaxSpans = 256;  // more back-to-back departures than 100 ms hold
    static constexpr int64_t kCapacityWindowNs = 100'000'000;
    static constexpr int64_t kMinCapacitySpanNs = 5'000'000;

    // A stamped datagram: the socket's stamp key, when it was handed to the socket (CLOCK_REALTIME
    // ns, the stamps' clock), the bytes handed over up to and including it, and whether it ends
    // a frame (its wait is the frame's delay sample).
    void on_sent(uint32_t key, int64_t sent_ns, uint64_t bytes_through, bool frame_end);
    // The stamp of datagram `key`: it left at `left_ns`.
    void on_left(uint32_t key, int64_t left_ns);

    const SendDelayFigures& figures() const { return figures_; }

private:
    struct Stamp {
        uint32_t key;
        int64_t sent_ns;
        uint64_t bytes;
        bool frame_end;
    };
    struct Left {
        int64_t sent_ns;
        int64_t left_ns;
        uint64_t bytes;
    };
    void add_capacity(const Left& earlier, const Left& later);

    FixedRing<Stamp, kMaxPending> pending_;  // on the send path: no allocation
    bool have_last_ = false;
    Left last_{};
    struct Span {
        int64_t at_ns;
        int64_t ns;
        uint64_t bytes;
    };
    FixedRing<Span, kMaxSpans> spans_;  // back-to-back departures of the last kCapacityWindowNs
    SendDelayFigures figures_;
};

}  // namespace qv
