// Holding SIGPIPE off a thread: a write to a pipe nobody reads fails with EPIPE instead of
// ending the process, inside the scope and after it, and the thread's mask is as it was.
#include "core/sigpipe_block.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace qv {
namespace {

bool sigpipe_blocked_here() {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGPIPE) == 1;
}

bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// Runs in a child process: the default SIGPIPE would end it with the signal.
void write_to_a_closed_pipe_inside_a_block() {
    ::signal(SIGPIPE, SIG_DFL);
    int fds[2];
    if (::pipe(fds) != 0) _exit(10);
    ::close(fds[0]);
    {
        SigpipeBlock block;
        if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) _exit(11);
        if (!sigpipe_pending()) _exit(12);
    }
    if (sigpipe_pending()) _exit(13);
    if (sigpipe_blocked_here()) _exit(14);
    _exit(0);
}

TEST(SigpipeBlock, AWriteToAGonePeerFailsAndTheProcessLivesOn) {
    EXPECT_EXIT(write_to_a_closed_pipe_inside_a_block(), testing::ExitedWithCode(0), "");
}

TEST(SigpipeBlock, AThreadThatAlreadyBlockedItKeepsItBlocked) {
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    { SigpipeBlock block; }
    EXPECT_TRUE(sigpipe_blocked_here());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_FALSE(sigpipe_blocked_here());
}

}  // namespace
}  // namespace qv
