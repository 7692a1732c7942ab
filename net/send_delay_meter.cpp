#include "net/send_delay_meter.h"

namespace qv {
namespace {

// Stamp keys wrap at 2^32.
bool key_before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

}  // namespace

void SendDelayMeter::on_sent(uint32_t key, int64_t sent_ns, uint64_t bytes_through, bool frame_end) {
    // A full ring forgets the oldest: not counted as dropped.
    pending_.push_back({key, sent_ns, bytes_through, frame_end});
}

void SendDelayMeter::on_left(uint32_t key, int64_t left_ns) {
    size_t at = 0;
    while (at < pending_.size() && key_before(pending_[at].key, key)) ++at;
    if (at == pending_.size() || pending_[at].key != key) return;  // not one of ours (or forgotten)
    // Stamps asked for before this one never came back: a local queue dropped them.
    figures_.drops += at;
    const Stamp stamp = pending_[at];
    pending_.drop_front(at + 1);
    if (stamp.frame_end) {
        figures_.delay_ms = double(left_ns - stamp.sent_ns) / 1e6;
        ++figures_.delay_samples;
    }
    const Left now{stamp.sent_ns, left_ns, stamp.bytes};
    // Drops between two stamps hide bytes that never took the link's time: no capacity across them.
    if (have_last_ && at == 0) add_capacity(last_, now);
    last_ = now;
    have_last_ = true;
}

void SendDelayMeter::add_capacity(const Left& earlier, const Left& later) {
    // Only while this datagram already waited when the one before left was the link busy all along:
    // then the bytes between the two departures are what it carried in that time.
    if (later.sent_ns > earlier.left_ns || later.left_ns <= earlier.left_ns || later.bytes <= earlier.bytes) return;
    spans_.push_back({later.left_ns, later.left_ns - earlier.left_ns, later.bytes - earlier.bytes});
    while (!spans_.empty() && later.left_ns - spans_.front().at_ns > kCapacityWindowNs) spans_.pop_front();
    int64_t ns = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < spans_.size(); ++i) {
        ns += spans_[i].ns;
        bytes += spans_[i].bytes;
    }
    if (ns < kMinCapacitySpanNs) return;
    figures_.capacity_kbps = double(bytes) * 8.0 * 1e6 / double(ns);
    ++figures_.capacity_samples;
}

}  // namespace qv
