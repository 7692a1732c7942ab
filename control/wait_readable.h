#pragma once
#include <cstdint>
#include <functional>

namespace qv {

// Waits until `fd` is readable (or hung up) or the monotonic deadline (monotonic_us()) passes,
// polling in slices of at most 100 ms and asking `should_abort` (may be empty) before each slice.
// Returns 1 readable, 0 timed out (also when less than 1 ms is left), -1 aborted, -2 socket error.
int wait_readable(int fd, int64_t deadline_us, const std::function<bool()>& should_abort);

}  // namespace qv
