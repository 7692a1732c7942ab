#include "net/pacer.h"

#include <algorithm>

namespace qv {

void TokenBucketPacer::set_rate(uint64_t bytes_per_second, int64_t now_us) {
    rate_ = bytes_per_second;
    current_rate_ = double(rate_);
    budget_ = double(rate_) * kBucketSeconds;
    last_refill_us_ = now_us;
}

void TokenBucketPacer::change_rate(uint64_t bytes_per_second, int64_t now_us) {
    if (rate_ == 0 || bytes_per_second == 0) {
        set_rate(bytes_per_second, now_us);
        return;
    }
    refill(now_us);
    rate_ = bytes_per_second;
    current_rate_ = std::max(current_rate_, double(rate_));
    budget_ = std::min(budget_, double(rate_) * kBucketSeconds);
}

void TokenBucketPacer::begin_frame(size_t bytes, int64_t window_us, int64_t now_us) {
    refill(now_us);
    frame_left_ = double(bytes);
    frame_end_us_ = now_us + std::max<int64_t>(window_us, 0);
}

void TokenBucketPacer::refill(int64_t now_us) {
    if (now_us <= last_refill_us_) return;
    budget_ = std::min(budget_ + double(now_us - last_refill_us_) * 1e-6 * current_rate_,
                       double(rate_) * kBucketSeconds);
    last_refill_us_ = now_us;
}

// The rate at which what is left of the frame, beyond the budget already there, is due by the
// window's end; the set rate when that is enough, the link's when known and lower.
double TokenBucketPacer::frame_rate(int64_t now_us) const {
    const double rate = double(rate_);
    if (frame_left_ <= budget_) return rate;
    const double left_us = double(frame_end_us_ - now_us);
    // Past the window only the link's own rate holds the datagrams back.
    double needed = left_us > 0 ? (frame_left_ - budget_) / (left_us * 1e-6) : double(link_rate_);
    if (link_rate_ > 0) needed = std::min(needed, double(link_rate_));
    return std::max(needed, rate);
}

TokenBucketPacer::Decision TokenBucketPacer::admit(size_t length, int64_t now_us) {
    Decision d;
    if (rate_ == 0) return d;
    refill(now_us);
    const double len = double(length);
    const bool past_window = frame_left_ > 0 && now_us >= frame_end_us_ && link_rate_ == 0;
    current_rate_ = frame_rate(now_us);
    if (len > budget_ && !past_window) {
        int64_t wait = int64_t(std::min(1e6 * (len - budget_) / current_rate_, double(kMaxSleepUs)));
        // A frame's window is a deadline: no sleep runs past it (unless the link holds it back).
        if (frame_left_ > 0 && link_rate_ == 0) wait = std::min(wait, frame_end_us_ - now_us);
        if (wait > kMinSleepUs) {
            d.sleep_us = wait;
            budget_ += double(wait) * 1e-6 * current_rate_;
            last_refill_us_ += wait;
            d.overrun = budget_ < len;
        } else {
            d.overrun = true;
        }
    }
    // A datagram let go short of its budget is paid for by the next ones: at a high rate they
    // leave a few at a time, one sleep each, instead of all at once. The debt is at most one
    // longest sleep's worth.
    budget_ = std::max(budget_ - len, -double(kMaxSleepUs) * 1e-6 * current_rate_);
    frame_left_ = std::max(0.0, frame_left_ - len);
    if (frame_left_ == 0) current_rate_ = double(rate_);  // between frames the bucket refills at the set rate
    return d;
}

}  // namespace qv
