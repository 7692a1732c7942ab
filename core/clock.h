#pragma once
#include <time.h>

#include <cstdint>
#include <functional>

namespace qv {

inline int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}
inline int64_t monotonic_ms() { return monotonic_us() / 1000; }
inline int64_t unix_seconds() { return int64_t(::time(nullptr)); }

// Injectable monotonic clock (microseconds) for pacing and rate-limit arithmetic.
using MonotonicClock = std::function<int64_t()>;

}  // namespace qv
