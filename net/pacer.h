#pragma once
// The token bucket behind UdpSender's pacing: pure arithmetic on an injected time, so the
// figures can be checked without sleeping. Not locked; UdpSender serialises admit() calls.
//
// Two bounds shape a frame's datagrams. The bucket keeps a large frame from leaving as one
// burst: at most kBucketSeconds of the rate at once, the rest spread out. And a frame started
// with begin_frame leaves within its window: where the rate would hold it longer, the rate
// rises for that frame so that its last datagram is due at the window's end, never faster than
// the link is known to carry (set_link_rate; 0 while no one has measured it).
#include <cstddef>
#include <cstdint>

namespace qv {

class TokenBucketPacer {
public:
    static constexpr double kBucketSeconds = 0.016;  // the bucket holds 16 ms of traffic
    static constexpr int64_t kMaxSleepUs = 1000;     // never more than 1 ms per datagram
    static constexpr int64_t kMinSleepUs = 50;       // below this a system sleep overshoots

    struct Decision {
        int64_t sleep_us = 0;  // > 0: sleep this long before sending
        bool overrun = false;  // the datagram leaves before its budget is there
    };

    // bytes_per_second 0 switches pacing off. Fills the bucket.
    void set_rate(uint64_t bytes_per_second, int64_t now_us);
    // A new rate from now on: the budget earned so far stays, within the new bucket.
    void change_rate(uint64_t bytes_per_second, int64_t now_us);
    uint64_t rate() const { return rate_; }
    double budget() const { return budget_; }
    // What the path to the receiver was measured to carry (bytes/s); a frame's own rate never
    // goes above it. 0: not known.
    void set_link_rate(uint64_t bytes_per_second) { link_rate_ = bytes_per_second; }
    uint64_t link_rate() const { return link_rate_; }

    // The next `bytes` admitted are one frame, to be out within `window_us` from now.
    void begin_frame(size_t bytes, int64_t window_us, int64_t now_us);
    // The rate the current datagram is paced at: the set rate, or the frame's own when higher.
    double current_rate() const { return current_rate_; }

    // Refills, decides the sleep for a datagram of `length` bytes, credits the sleep and
    // takes the datagram's bytes from the budget. The sleep is credited here, and the refill
    // clock moved past it, so that the time slept is not counted a second time by the next
    // refill; calls made during the sleep (the other sending thread) queue behind it.
    Decision admit(size_t length, int64_t now_us);

private:
    void refill(int64_t now_us);
    double frame_rate(int64_t now_us) const;

    uint64_t rate_ = 0;
    uint64_t link_rate_ = 0;
    double current_rate_ = 0;  // what refills the bucket since last_refill_us_
    double budget_ = 0.0;      // below zero: owed by datagrams that left short of it
    int64_t last_refill_us_ = 0;
    double frame_left_ = 0;  // bytes of the current frame not admitted yet
    int64_t frame_end_us_ = 0;
};

}  // namespace qv
