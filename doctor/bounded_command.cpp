#include "doctor/bounded_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/clock.h"
#include "core/unique_fd.h"

namespace qv::doctor {
namespace {

constexpr int kExecFailed = 127;
constexpr int kGraceMs = 200;  // between SIGTERM and SIGKILL

struct Child {
    pid_t pid = -1;
    UniqueFd out;
};

// stdin from /dev/null; stdout to a pipe; stderr to the same pipe or to /dev/null.
Child spawn(const std::vector<std::string>& argv, bool merge_stderr) {
    int fds[2];
    if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return {};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(merge_stderr ? fds[1] : null_fd, STDERR_FILENO);
        ::execvp(args[0], args.data());
        _exit(kExecFailed);
    }
    ::close(fds[1]);
    return {pid, UniqueFd(fds[0])};
}

// The exit code once the child is gone: SIGTERM, a short grace, SIGKILL.
int end_child(pid_t pid, bool already_exiting) {
    int status = 0;
    if (already_exiting && ::waitpid(pid, &status, 0) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::kill(pid, SIGTERM);
    const int64_t deadline = monotonic_ms() + kGraceMs;
    while (monotonic_ms() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

int wait_ms_until(int64_t deadline) { return int(std::max<int64_t>(0, deadline - monotonic_ms())); }

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, int timeout_ms, size_t max_bytes) {
    CommandResult result;
    Child child = spawn(argv, true);
    if (child.pid < 0) return result;
    result.started = true;
    const int64_t deadline = monotonic_ms() + timeout_ms;
    bool closed = false;
    while (!closed) {
        pollfd p{child.out.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            result.timed_out = true;
            break;
        }
        char buffer[1024];
        const ssize_t n = ::read(child.out.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed = true;
            break;
        }
        result.output.append(buffer,
                             std::min(size_t(n), max_bytes - std::min(max_bytes, result.output.size())));
    }
    result.exit_code = end_child(child.pid, closed);
    if (result.timed_out) result.exit_code = -1;
    return result;
}

FirstBytes first_output(const std::vector<std::string>& argv, int timeout_ms) {
    FirstBytes result;
    const int64_t started = monotonic_ms();
    Child child = spawn(argv, false);
    if (child.pid < 0) return result;
    result.started = true;
    const int64_t deadline = started + timeout_ms;
    bool closed = false;
    while (true) {
        pollfd p{child.out.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char byte;
        const ssize_t n = ::read(child.out.get(), &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) result.after_ms = int(monotonic_ms() - started);
        closed = n <= 0;
        break;
    }
    const int code = end_child(child.pid, closed);
    result.missing = closed && code == kExecFailed;
    return result;
}

}  // namespace qv::doctor
