#include "core/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

SpawnedChild spawn_with_output_pipe(const std::vector<std::string>& argv, ChildStderr stderr_to) {
    SpawnedChild child;
    if (argv.empty()) {
        child.failed = "fork";
        child.error = EINVAL;
        return child;
    }
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        child.failed = "pipe";
        child.error = errno;
        return child;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        child.failed = "fork";
        child.error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return child;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != STDIN_FILENO) ::dup2(null_fd, STDIN_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        if (stderr_to == ChildStderr::SameAsOutput) ::dup2(fds[1], STDERR_FILENO);
        if (stderr_to == ChildStderr::DevNull && null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO) ::close(null_fd);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvp(args[0], args.data());
        ::_exit(kExecFailedStatus);
    }
    ::close(fds[1]);
    child.pid = pid;
    child.output.reset(fds[0]);
    return child;
}

}  // namespace qv
