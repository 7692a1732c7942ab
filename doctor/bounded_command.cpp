#include "doctor/bounded_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/child_process.h"
#include "core/clock.h"

namespace qv::doctor {
namespace {

constexpr int kGraceMs = 200;  // between SIGTERM and SIGKILL

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Reaps the child if it ends by `deadline` (checked at least once).
bool reaped_by(pid_t pid, int64_t deadline, int& code) {
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            code = exit_code_of(status);
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        if (monotonic_ms() >= deadline) return false;
        ::usleep(10'000);
    }
}

// The exit code once the child is gone: it may end by itself until `deadline` (a child that
// closed its output can still hang), then SIGTERM, a short grace, SIGKILL.
int end_child(pid_t pid, int64_t deadline) {
    int code = -1;
    if (reaped_by(pid, deadline, code)) return code;
    ::kill(pid, SIGTERM);
    if (reaped_by(pid, monotonic_ms() + kGraceMs, code)) return code;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return -1;
}

int wait_ms_until(int64_t deadline) { return int(std::max<int64_t>(0, deadline - monotonic_ms())); }

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, int timeout_ms, size_t max_bytes) {
    CommandResult result;
    SpawnedChild child = spawn_with_output_pipe(argv, ChildStderr::SameAsOutput);
    if (child.pid < 0) return result;
    result.started = true;
    const int64_t deadline = monotonic_ms() + timeout_ms;
    bool closed = false;
    while (!closed) {
        pollfd p{child.output.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            result.timed_out = true;
            break;
        }
        char buffer[1024];
        const ssize_t n = ::read(child.output.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed = true;
            break;
        }
        result.output.append(buffer,
                             std::min(size_t(n), max_bytes - std::min(max_bytes, result.output.size())));
    }
    result.exit_code = end_child(child.pid, closed ? deadline : monotonic_ms());
    if (result.timed_out) result.exit_code = -1;
    return result;
}

FirstBytes first_output(const std::vector<std::string>& argv, int timeout_ms) {
    FirstBytes result;
    const int64_t started = monotonic_ms();
    SpawnedChild child = spawn_with_output_pipe(argv, ChildStderr::DevNull);
    if (child.pid < 0) return result;
    result.started = true;
    const int64_t deadline = started + timeout_ms;
    bool closed = false;
    while (true) {
        pollfd p{child.output.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char byte;
        const ssize_t n = ::read(child.output.get(), &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) result.after_ms = int(monotonic_ms() - started);
        closed = n <= 0;
        break;
    }
    // Ended at once after its first byte; a program that could not run exits by itself.
    const int code = end_child(child.pid, closed ? deadline : monotonic_ms());
    result.missing = closed && code == kExecFailedStatus;
    return result;
}

}  // namespace qv::doctor
