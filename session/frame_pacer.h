#pragma once
// 1/fps frame deadlines on the monotonic clock. A turn that ran more than four intervals
// late moves the deadline to now instead of sending a burst of catch-up frames.
#include <cstdint>

namespace qv {

int64_t monotonic_ns();
// Sleeps until the monotonic time `deadline_ns`, resuming after signals.
void sleep_until_ns(int64_t deadline_ns);

class FramePacer {
public:
    static constexpr int kResyncIntervals = 4;

    FramePacer(uint32_t fps, int64_t start_ns);

    // The due time of the next frame (advances by one interval).
    int64_t next_frame_due();
    // After the wait: resynchronise when `now_ns` is too far behind the due time.
    // True when it did.
    bool resync_if_late(int64_t now_ns);
    // The next frame is due at once (after a reconnect).
    void restart(int64_t now_ns) { next_due_ns_ = now_ns - interval_ns_; }

    int64_t interval_ns() const { return interval_ns_; }
    int64_t due_ns() const { return next_due_ns_; }

private:
    int64_t interval_ns_;
    int64_t next_due_ns_;
};

}  // namespace qv
