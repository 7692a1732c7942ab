#include "audio/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qv {

std::optional<std::string> SystemProcessRunner::read_command_output(const std::string& command,
                                                                    size_t max_bytes) {
    FILE* pipe = ::popen(command.c_str(), "re");
    if (!pipe) return std::nullopt;
    std::string out(max_bytes, '\0');
    size_t n = std::fread(out.data(), 1, max_bytes, pipe);
    out.resize(n);
    // Drain the rest so a chatty command is not killed by SIGPIPE before pclose reaps it.
    char sink[256];
    while (std::fread(sink, 1, sizeof sink, pipe) > 0) {
    }
    int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

PipedChild SystemProcessRunner::start_piped(const std::vector<std::string>& argv) {
    PipedChild child;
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
    pid_t pid = ::fork();
    if (pid < 0) {
        child.failed = "fork";
        child.error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return child;
    }
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0 && null_fd != STDIN_FILENO) {
            ::dup2(null_fd, STDIN_FILENO);
            ::close(null_fd);
        }
        // The agent ignores SIGPIPE and its threads may block signals; parec should die of a
        // closed pipe and of the SIGTERM that stops it.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    child.pid = pid;
    child.read_fd = fds[0];
    return child;
}

void SystemProcessRunner::send_signal(pid_t pid, int sig) {
    if (pid > 0) ::kill(pid, sig);
}

ChildState SystemProcessRunner::poll_exit(pid_t pid) {
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return ChildState::Exited;
        if (r == 0) return ChildState::Running;
        if (errno != EINTR) return ChildState::Unknown;
    }
}

}  // namespace qv
