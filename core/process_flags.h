#pragma once
// Process-wide flags. Signal handlers only store into these; nothing ever clears panic_flag.
#include <atomic>

namespace qv {

extern std::atomic<bool> shutdown_flag;  // SIGINT/SIGTERM: end the mode loop and the session
extern std::atomic<bool> panic_flag;     // the owner's panic stop: end every session, not the agent
extern std::atomic<int> g_last_signal;   // number of the last SIGINT/SIGTERM

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "signal handlers need lock-free atomics");

}  // namespace qv
