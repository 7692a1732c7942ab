#include "net/pacer.h"

#include <algorithm>

namespace qv {

void TokenBucketPacer::set_rate(uint64_t bytes_per_second, int64_t now_us) {
    rate_ = bytes_per_second;
    budget_ = double(rate_) * kBucketSeconds;
    last_refill_us_ = now_us;
}

void TokenBucketPacer::change_rate(uint64_t bytes_per_second, int64_t now_us) {
    if (rate_ == 0 || bytes_per_second == 0) {
        set_rate(bytes_per_second, now_us);
        return;
    }
    if (now_us > last_refill_us_) {
        budget_ = std::min(budget_ + double(now_us - last_refill_us_) * 1e-6 * double(rate_),
                           double(rate_) * kBucketSeconds);
        last_refill_us_ = now_us;
    }
    rate_ = bytes_per_second;
    budget_ = std::min(budget_, double(rate_) * kBucketSeconds);
}

TokenBucketPacer::Decision TokenBucketPacer::admit(size_t length, int64_t now_us) {
    Decision d;
    if (rate_ == 0) return d;
    const double rate = double(rate_);
    if (now_us > last_refill_us_) {
        budget_ = std::min(budget_ + double(now_us - last_refill_us_) * 1e-6 * rate, kBucketSeconds * rate);
        last_refill_us_ = now_us;
    }
    const double len = double(length);
    if (len > budget_) {
        const int64_t wait = int64_t(std::min(1e6 * (len - budget_) / rate, double(kMaxSleepUs)));
        if (wait > kMinSleepUs) {
            d.sleep_us = wait;
            budget_ += double(wait) * 1e-6 * rate;
            last_refill_us_ += wait;
            d.overrun = budget_ < len;
        } else {
            d.overrun = true;
        }
    }
    budget_ = std::max(0.0, budget_ - len);
    return d;
}

}  // namespace qv
