#include "session/frame_pacer.h"

#include <errno.h>
#include <time.h>

namespace qv {

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t deadline_ns) {
    timespec at{};
    at.tv_sec = deadline_ns / 1'000'000'000;
    at.tv_nsec = deadline_ns % 1'000'000'000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

FramePacer::FramePacer(uint32_t fps, int64_t start_ns)
    : interval_ns_(int64_t(1.0 / double(fps ? fps : 1) * 1e9)), next_due_ns_(start_ns) {}

int64_t FramePacer::next_frame_due() {
    next_due_ns_ += interval_ns_;
    return next_due_ns_;
}

bool FramePacer::resync_if_late(int64_t now_ns) {
    if (now_ns - next_due_ns_ <= kResyncIntervals * interval_ns_) return false;
    next_due_ns_ = now_ns;
    return true;
}

}  // namespace qv
