#pragma once
// The token bucket behind UdpSender's pacing: pure arithmetic on an injected time, so the
// figures can be checked without sleeping. Not locked; UdpSender serialises admit() calls.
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

    // Refills, decides the sleep for a datagram of `length` bytes, credits the sleep and
    // takes the datagram's bytes from the budget. The sleep is credited here, and the refill
    // clock moved past it, so that the time slept is not counted a second time by the next
    // refill; calls made during the sleep (the other sending thread) queue behind it.
    Decision admit(size_t length, int64_t now_us);

private:
    uint64_t rate_ = 0;
    double budget_ = 0.0;
    int64_t last_refill_us_ = 0;
};

}  // namespace qv
