// Closed standard descriptors are filled with /dev/null before the agent opens anything, so its
// log file can never become its stdout.
#include "app/standard_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace qv {
namespace {

bool is_dev_null(int fd) {
    struct stat st {}, null {};
    return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null.st_rdev;
}

// In a child: closes `closed`, fills, then opens a file; the exit code packs what was seen.
int run_in_child(const std::vector<int>& closed) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int fd : closed) ::close(fd);
        const int filled = ensure_standard_descriptors();
        int code = filled == int(closed.size()) ? 0 : 1;
        for (int fd : closed)
            if (!is_dev_null(fd)) code |= 2;
        // The next file opened lands above 2, as the log file must.
        const int next = ::open("/proc/self/status", O_RDONLY);
        if (next <= 2) code |= 4;
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardDescriptors, ClosedOnesBecomeDevNullAndTheNextFileLandsAbove) {
    const std::vector<std::vector<int>> kCases = {{}, {1}, {0}, {2}, {0, 1, 2}, {1, 2}};
    for (const auto& closed : kCases) {
        std::string name;
        for (int fd : closed) name += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + name);
        EXPECT_EQ(run_in_child(closed), 0) << "1: wrong count, 2: not /dev/null, 4: a file took 0-2";
    }
}

TEST(StandardDescriptors, OpenOnesAreLeftAlone) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int saved = ::dup(1);
    ASSERT_GE(::dup2(pipe_fds[1], 1), 0);
    EXPECT_EQ(ensure_standard_descriptors(), 0);
    struct stat st {};
    EXPECT_EQ(::fstat(1, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ::dup2(saved, 1);
    ::close(saved);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace qv
