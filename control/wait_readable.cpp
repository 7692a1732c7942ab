#include "control/wait_readable.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "core/clock.h"

namespace qv {

namespace {
constexpr int64_t kSliceMs = 100;
}

int wait_readable(int fd, int64_t deadline_us, const std::function<bool()>& should_abort) {
    for (;;) {
        int64_t left_ms = (deadline_us - monotonic_us()) / 1000;
        if (left_ms < 1) return 0;
        if (should_abort && should_abort()) return -1;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, int(std::min(left_ms, kSliceMs)));
        if (r == 0) continue;
        if (r < 0) {
            if (errno == EINTR) continue;
            return -2;
        }
        if (p.revents & (POLLERR | POLLNVAL)) return -2;
        if (p.revents & (POLLIN | POLLHUP)) return 1;
    }
}

}  // namespace qv
