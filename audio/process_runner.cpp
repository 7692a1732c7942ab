#include "audio/process_runner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/child_process.h"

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
    SpawnedChild spawned = spawn_with_output_pipe(argv, ChildStderr::Inherit);
    PipedChild child;
    child.pid = spawned.pid;
    child.read_fd = spawned.output.release();
    child.failed = spawned.failed;
    child.error = spawned.error;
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
