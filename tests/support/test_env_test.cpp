// The helpers every peer-starting test relies on: children that cannot outlive the test, and
// port leases that work for any user and leave nothing behind.
#include "tests/support/test_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Orphans of our descendants are handed to this process, so the test can wait for them.
struct Subreaper {
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The signal that ended `pid` (a child or an adopted orphan); 0 when it did not end in time,
// -1 when it exited on its own. Kills it when it did not end, so nothing is left running.
int wait_for_end(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return 0;
        }
        std::this_thread::sleep_for(10ms);
    }
}

TEST(ChildProcess, DiesWithTheProcessThatStartedIt) {
    Subreaper adopt;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // A stand-in for a test binary that is killed outright while its peer runs.
    const pid_t test_binary = fork();
    ASSERT_GE(test_binary, 0);
    if (test_binary == 0) {
        ChildProcess peer;
        const pid_t pid = peer.start({"sleep", "60"}) ? peer.pid() : -1;
        (void)!write(pipe_fds[1], &pid, sizeof pid);
        pause();
        _exit(0);
    }
    close(pipe_fds[1]);
    pid_t peer = -1;
    ASSERT_EQ(read(pipe_fds[0], &peer, sizeof peer), ssize_t(sizeof peer));
    close(pipe_fds[0]);
    ASSERT_GT(peer, 0);
    // Once it runs the program (a parent gone before then is caught by the child itself).
    EXPECT_TRUE(
        wait_until([&] { return read_file("/proc/" + std::to_string(peer) + "/comm") == "sleep\n"; }, 5s));
    kill(test_binary, SIGKILL);
    waitpid(test_binary, nullptr, 0);
    EXPECT_EQ(wait_for_end(peer, 5s), SIGTERM) << "the peer outlived the process that started it";
}

TEST(ChildProcess, StopEndsTheHelpersItStartedToo) {
    Subreaper adopt;
    TempDir dir;
    const std::string pid_file = dir.file("helper.pid");
    ChildProcess shell;
    ASSERT_TRUE(shell.start({"sh", "-c", "sleep 60 & echo $! > \"$1\"; wait", "sh", pid_file}));
    ASSERT_TRUE(wait_until([&] { return read_file(pid_file).find('\n') != std::string::npos; }, 5s));
    const pid_t helper = pid_t(std::atoi(read_file(pid_file).c_str()));
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(shell.running());
    shell.stop();
    EXPECT_FALSE(shell.running());
    EXPECT_EQ(wait_for_end(helper, 5s), SIGTERM) << "the shell's own child was left running";
}

TEST(ChildProcess, ExitStatusAndEnvironment) {
    TempDir dir;
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        int status;
        const char* out;
    };
    const Case kCases[] = {
        {{"sh", "-c", "printf %s \"$QV_X\"; exit 3"}, {"QV_X=one"}, 3, "one"},
        {{"sh", "-c", "printf %s \"$HOME\""}, {"HOME=/nowhere"}, 0, "/nowhere"},  // replaces, not appends
        {{"sh", "-c", "kill -TERM $$"}, {}, 128 + SIGTERM, ""},
        {{"/no/such/program"}, {}, 127, ""},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.argv.back());
        const std::string out = dir.file("out" + std::to_string(++n));
        ChildProcess p;
        ASSERT_TRUE(p.start(c.argv, c.env, out));
        EXPECT_EQ(p.wait_exit(10s), c.status);
        EXPECT_EQ(read_file(out), c.out);
    }
}

int files_in(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

struct LeaseDirOverride {
    explicit LeaseDirOverride(const std::string& dir) { setenv("QV_TEST_LEASE_DIR", dir.c_str(), 1); }
    ~LeaseDirOverride() { unsetenv("QV_TEST_LEASE_DIR"); }
};

TEST(PortLease, BlocksDoNotOverlapAndLeaveNoFileBehind) {
    TempDir dir;
    const std::string leases = dir.file("leases");
    LeaseDirOverride use(leases);
    {
        PortLease a(16), b(16), c(6);
        ASSERT_NE(a.base(), 0);
        ASSERT_NE(b.base(), 0);
        ASSERT_NE(c.base(), 0);
        EXPECT_NE(a.base(), b.base());
        EXPECT_NE(a.base(), c.base());
        EXPECT_NE(b.base(), c.base());
        EXPECT_EQ(files_in(leases), 3);
        struct stat st {};
        ASSERT_EQ(stat(leases.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 01777u) << "other users could not lease here";
    }
    EXPECT_EQ(files_in(leases), 0) << "released leases left their files";
    EXPECT_EQ(PortLease(17).base(), 0) << "a block holds 16 ports";
}

// In a child that has become the unprivileged user: 0 when it got a lease in `want_dir`.
int lease_as_nobody(const std::string& want_dir) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 10;
    if (port_lease_dir() != want_dir) return 2;
    PortLease lease(6);
    return lease.base() != 0 ? 0 : 1;
}

TEST(PortLease, AnotherUserLeasesAfterARootRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to leave files as root and then act as another user";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);  // like /tmp
    struct Case {
        const char* name;
        mode_t left_mode;       // the directory as an earlier root run left it
        bool files_left;        // and a root-owned file for every block in it
        bool own_dir_expected;  // the other user falls back to a directory of its own
    };
    const Case kCases[] = {
        {"files left by a crashed root run", 01777, true, false},
        {"a directory an older root run left closed", 01755, false, true},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string leases = dir.file("leases" + std::to_string(++n));
        ASSERT_EQ(mkdir(leases.c_str(), 0700), 0);
        ASSERT_EQ(chmod(leases.c_str(), c.left_mode), 0);
        if (c.files_left) {
            for (int base = 30016; base <= 32751; base += 16) {
                const std::string f = leases + "/" + std::to_string(base);
                int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                close(fd);
            }
        }
        const std::string want = c.own_dir_expected ? leases + "-65534" : leases;
        LeaseDirOverride use(leases);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(lease_as_nobody(want));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: no lease, 2: not leased from " << want << ", 10: setuid failed";
    }
}

}  // namespace
}  // namespace qv::test
