#pragma once
// The child processes of audio capture (pactl, parec) behind a small seam, so tests can see
// the argument list and feed the pipe themselves.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct PipedChild {
    pid_t pid = -1;
    int read_fd = -1;              // the child's standard output; owned by the caller
    const char* failed = nullptr;  // "pipe" or "fork" when it could not start
    int error = 0;                 // errno of that failure
};

enum class ChildState { Running, Exited, Unknown };

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs a fixed shell command line; up to `max_bytes` of its standard output, or nothing
    // when it could not run.
    virtual std::optional<std::string> read_command_output(const std::string& command, size_t max_bytes) = 0;
    // Forks and execs argv[0] through the search path: standard output to a pipe, standard
    // input from /dev/null, standard error inherited; exit status 127 when the exec fails.
    virtual PipedChild start_piped(const std::vector<std::string>& argv) = 0;
    virtual void send_signal(pid_t pid, int sig) = 0;
    // Reaps the child without blocking.
    virtual ChildState poll_exit(pid_t pid) = 0;
};

// popen, fork/exec, kill and waitpid.
class SystemProcessRunner : public ProcessRunner {
public:
    std::optional<std::string> read_command_output(const std::string& command, size_t max_bytes) override;
    PipedChild start_piped(const std::vector<std::string>& argv) override;
    void send_signal(pid_t pid, int sig) override;
    ChildState poll_exit(pid_t pid) override;
};

}  // namespace qv
