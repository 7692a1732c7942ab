#pragma once
// The audio thread's scheduling, raised as desktop sound servers do: a 5 ms cadence beside an
// encoder's threads and a game on every core needs more than a fair share of the CPU.
#include <string>

namespace qv {

struct AudioThreadPriority {
    enum class Kind { RealtimeKit, RoundRobin, Nice, Normal };
    Kind kind = Kind::Normal;
    int value = 0;      // the SCHED_RR priority, or the nice value
    std::string notes;  // what was refused on the way (for Normal: why it stayed so)
};

inline constexpr int kAudioRealtimePriority = 10;
inline constexpr int kAudioNiceValue = -11;
// What RealtimeKit asks of a process before it gives one of its threads SCHED_RR: a bound on how
// long a real-time thread may run without blocking (beyond it the kernel kills the process).
inline constexpr long long kAudioRealtimeRunLimitUs = 200'000;

// Raises the calling thread: through RealtimeKit on the system bus where it runs (SCHED_RR at
// kAudioRealtimePriority, or RealtimeKit's own maximum when lower), else SCHED_RR itself when the
// process may, else a nice value as low as kAudioNiceValue where RLIMIT_NICE allows. Processes
// the thread forks start at normal priority. `setting` is QV_AUDIO_PRIORITY: "normal" keeps the
// thread as it is.
AudioThreadPriority raise_audio_thread_priority(const char* setting);

// "RealtimeKit, SCHED_RR 10", "SCHED_RR 10", "nice -11", "normal (...)".
std::string describe(const AudioThreadPriority& priority);

}  // namespace qv
