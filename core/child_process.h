#pragma once
// A child process whose standard output comes back on a pipe: the one fork/exec of the agent's
// helpers (parec and pactl for the sound, the doctor's tools). The child starts from standard
// input on /dev/null, SIGPIPE at its default and no signal blocked: the agent ignores SIGPIPE
// and its threads block signals, and a helper should die of a closed pipe and of SIGTERM.
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/unique_fd.h"

namespace qv {

// The exit status of a child whose program could not be run (not installed).
inline constexpr int kExecFailedStatus = 127;

enum class ChildStderr { Inherit, SameAsOutput, DevNull };

struct SpawnedChild {
    pid_t pid = -1;
    UniqueFd output;               // the read end of the child's standard output
    const char* failed = nullptr;  // "pipe" or "fork" when it could not start
    int error = 0;                 // errno of that failure
};

// Looks argv[0] up in the search path.
SpawnedChild spawn_with_output_pipe(const std::vector<std::string>& argv, ChildStderr stderr_to);

}  // namespace qv
