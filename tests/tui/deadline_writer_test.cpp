// DeadlineWriter on real pipes, a real file and a pseudo-terminal whose output is stopped.
#include "tui/deadline_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/unique_fd.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/test_env.h"

namespace qv::tui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Result = DeadlineWriter::Result;

struct Pipe {
    UniqueFd read_end, write_end;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) read_end.reset(fds[0]), write_end.reset(fds[1]);
    }
    // Fills it to the last byte without ever blocking; the write end stays blocking after.
    void fill() {
        const int flags = ::fcntl(write_end.get(), F_GETFL);
        ::fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (::write(write_end.get(), chunk.data(), chunk.size()) > 0) {
        }
        while (::write(write_end.get(), "x", 1) > 0) {
        }
        ::fcntl(write_end.get(), F_SETFL, flags);
    }
    std::string drain() {
        std::string out;
        ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
        char buf[65536];
        for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        return out;
    }
};

class IgnoreSigpipe {
public:
    IgnoreSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old_);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }

private:
    struct sigaction old_ {};
};

TEST(DeadlineWriter, APipeWithRoomTakesEverythingAndTheSharedDescriptionStaysBlocking) {
    Pipe pipe;
    DeadlineWriter writer(pipe.write_end.get());
    EXPECT_TRUE(writer.non_blocking());
    EXPECT_EQ(writer.write("frame one\n", 200ms), Result::Written);
    EXPECT_EQ(pipe.drain(), "frame one\n");
    EXPECT_EQ(::fcntl(pipe.write_end.get(), F_GETFL) & O_NONBLOCK, 0)
        << "the inherited description (the shell's too) must keep its flags";
}

TEST(DeadlineWriter, WhatCannotBeWrittenInTimeIsGivenUp) {
    IgnoreSigpipe sigpipe;
    struct Case {
        const char* name;
        bool cancel;
        std::chrono::milliseconds limit;
        std::chrono::milliseconds at_least, below;
    } const kCases[] = {
        {"full pipe, the limit passes", false, 200ms, 200ms, 200ms + test::scheduling_slack(300ms)},
        {"full pipe, a stop comes", true, 5000ms, 0ms, test::scheduling_slack(300ms)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        pipe.fill();
        DeadlineWriter writer(pipe.write_end.get());
        std::atomic<bool> cancel{c.cancel};
        const auto t0 = Clock::now();
        EXPECT_EQ(writer.write(std::string(10000, 'y'), c.limit, &cancel), Result::GaveUp);
        const auto took = Clock::now() - t0;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

// Under systemd stdout is the journal's socket: a stalled journal must not hold the agent.
TEST(DeadlineWriter, AFullSocketIsGivenUpToo) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd reader(fds[0]), writer_end(fds[1]);
    const std::string chunk(4096, 'x');
    while (::send(writer_end.get(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    DeadlineWriter writer(writer_end.get());
    EXPECT_TRUE(writer.non_blocking());
    const auto t0 = Clock::now();
    EXPECT_EQ(writer.write("event line\n", 200ms), Result::GaveUp);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 200ms + test::scheduling_slack(300ms));
    EXPECT_EQ(::fcntl(writer_end.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(DeadlineWriter, ABrokenPipeFailsAtOnceAndAFileIsAppendedTo) {
    IgnoreSigpipe sigpipe;
    Pipe pipe;
    pipe.read_end.reset();
    DeadlineWriter to_pipe(pipe.write_end.get());
    const auto t0 = Clock::now();
    EXPECT_EQ(to_pipe.write("lost", 5000ms), Result::Failed);
    EXPECT_LT(Clock::now() - t0, test::scheduling_slack(300ms));

    test::TempDir dir;
    const std::string path = dir.file("out.txt");
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::write(file.get(), "before\n", 7), 7);
    DeadlineWriter to_file(file.get());
    EXPECT_FALSE(to_file.non_blocking()) << "a file is written through the descriptor it came with";
    EXPECT_EQ(to_file.write("after\n", 200ms), Result::Written);
    EXPECT_EQ(test::read_file(path), "before\nafter\n");
}

TEST(DeadlineWriter, AStoppedTerminalIsGivenUpAndGetsTheRestOnceItResumes) {
    test::PseudoTerminal pty;
    if (!pty.open(80, 24)) GTEST_SKIP() << "no pseudo-terminal available";
    DeadlineWriter writer(pty.terminal.get());
    ASSERT_TRUE(writer.non_blocking());
    ASSERT_EQ(::tcflow(pty.terminal.get(), TCOOFF), 0);  // what Ctrl+S does to the output
    const auto t0 = Clock::now();
    EXPECT_EQ(writer.write("while stopped", 200ms), Result::GaveUp);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 200ms + test::scheduling_slack(300ms));
    ASSERT_EQ(::tcflow(pty.terminal.get(), TCOON), 0);
    EXPECT_EQ(writer.write("resumed", 2000ms), Result::Written);
    std::string seen;
    test::wait_until(
        [&] {
            char buf[256];
            ::fcntl(pty.master.get(), F_SETFL, O_NONBLOCK);
            const ssize_t n = ::read(pty.master.get(), buf, sizeof buf);
            if (n > 0) seen.append(buf, size_t(n));
            return seen.find("resumed") != std::string::npos;
        },
        5s);
    EXPECT_NE(seen.find("resumed"), std::string::npos) << seen;
}

}  // namespace
}  // namespace qv::tui
