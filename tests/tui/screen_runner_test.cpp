// The painter thread on a real pseudo-terminal (and a pipe), with a private Board.
#include "tui/screen_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/test_env.h"
#include "tui/text.h"

namespace qv::tui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFrameStart = "\x1b[?25l\x1b[1;1H";
constexpr std::string_view kLeave = "\x1b[0m\x1b[2J\x1b[?25h\x1b[?1049l";

// Whatever arrives on the reading end, with the time of each read.
class Recorder {
public:
    explicit Recorder(int fd) : fd_(fd), thread_([this] { loop(); }) {}
    ~Recorder() {
        done_ = true;
        thread_.join();
    }
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // Times at which reads holding the start of a frame arrived.
    std::vector<Clock::time_point> frame_times() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Clock::time_point> times;
        for (size_t at = text_.find(kFrameStart); at != std::string::npos;
             at = text_.find(kFrameStart, at + 1))
            for (const auto& chunk : chunks_)
                if (chunk.end > at) {
                    times.push_back(chunk.time);
                    break;
                }
        return times;
    }
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout, size_t from = 0) const {
        return test::wait_until([&] { return text().find(needle, from) != std::string::npos; }, timeout);
    }

private:
    struct Chunk {
        size_t end;
        Clock::time_point time;
    };
    void loop() {
        char buf[65536];
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buf, size_t(n));
            chunks_.push_back({text_.size(), Clock::now()});
        }
    }
    int fd_;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::string text_;
    std::vector<Chunk> chunks_;
    std::thread thread_;
};

// A standalone agent that has just started, as its reports leave the Board.
void fill_start_state(status::Board& b) {
    b.agent_started({"1.4.2", "pc", "/tmp/qv/agent.log"});
    b.standalone();
}

// A stream to a player that ends after `secs`: PlayerConnected, then SessionEnded.
void stream_for(status::Board& b, int64_t secs) {
    status::StreamStart stream;
    stream.encoder = "software (x264)";
    stream.codec = "H.264";
    b.session_started(stream);
    b.session_ended(secs);
}

class ScreenRunnerPty : public testing::Test {
protected:
    void SetUp() override {
        if (!pty_.open(80, 24)) GTEST_SKIP() << "no pseudo-terminal available";
        fill_start_state(board_);
        recorder_ = std::make_unique<Recorder>(pty_.master.get());
    }
    test::PseudoTerminal pty_;
    status::Board board_;
    std::unique_ptr<Recorder> recorder_;
};

TEST_F(ScreenRunnerPty, QuietScreenRepaintsTwiceASecondAndAChangeAtOnce) {
    ScreenRunner runner;
    runner.start(Lang::En, board_, ColorMode::Ansi256, pty_.terminal.get());
    ASSERT_TRUE(recorder_->wait_for("WAITING FOR A PLAYER", 10s));
    EXPECT_EQ(recorder_->text().rfind("\x1b[?1049h\x1b[?25l\x1b[2J\x1b[2J\x1b[?25l\x1b[1;1H", 0), 0u)
        << "the alternate screen first, then a cleared first frame";
    std::this_thread::sleep_for(3s);
    const auto times = recorder_->frame_times();
    ASSERT_GE(times.size(), 4u);
    // Never faster than the idle interval when nothing changes (a loaded machine may be slower).
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 400ms) << i;
    EXPECT_LE(times.size(), 8u);

    const size_t before = recorder_->text().size();
    const auto pushed = Clock::now();
    board_.player_back();
    ASSERT_TRUE(recorder_->wait_for("The player is back", 5s, before));
    EXPECT_LT(Clock::now() - pushed, 2s);
}

TEST_F(ScreenRunnerPty, ResizeIsLaidOutAgainWithACleanScreen) {
    ScreenRunner runner;
    runner.start(Lang::En, board_, ColorMode::TrueColor, pty_.terminal.get());
    ASSERT_TRUE(recorder_->wait_for("WAITING FOR A PLAYER", 10s));
    const size_t before = recorder_->text().size();
    ASSERT_TRUE(pty_.resize(120, 40));
    const auto resized = Clock::now();
    ASSERT_TRUE(recorder_->wait_for("\x1b[2J\x1b[?25l\x1b[1;1H", 5s, before));
    EXPECT_LT(Clock::now() - resized, 2s);
    // One band at 120 columns: the version line sits under the wordmark, on row 8.
    const std::string after = recorder_->text().substr(before);
    const size_t row8 = after.find("\x1b[8;1H");
    ASSERT_NE(row8, std::string::npos);
    EXPECT_NE(after.substr(row8, after.find("\x1b[9;1H") - row8).find("Agent 1.4.2"), std::string::npos);
    // True colour all the way.
    EXPECT_NE(after.find("\x1b[0;38;2;255;255;255;48;2;0;0;0m"), std::string::npos);
    EXPECT_EQ(after.find("38;5;"), std::string::npos);
}

TEST_F(ScreenRunnerPty, StopShowsTheStoppingStateThenLeavesWithTheSummary) {
    board_.port_busy(48001);
    stream_for(board_, 75);
    {
        ScreenRunner runner;
        runner.start(Lang::En, board_, ColorMode::Ansi256, pty_.terminal.get());
        ASSERT_TRUE(recorder_->wait_for("WAITING FOR A PLAYER", 10s));
        board_.stopping();  // as the SIGINT handler does: no version, no notify
        const auto signalled = Clock::now();
        ASSERT_TRUE(recorder_->wait_for("STOPPING\u2026", 5s));
        EXPECT_LT(Clock::now() - signalled, 2s);
    }
    ASSERT_TRUE(recorder_->wait_for("Full log: /tmp/qv/agent.log\n", 5s));
    const std::string out = recorder_->text();
    const size_t leave = out.find(kLeave);
    ASSERT_NE(leave, std::string::npos);
    EXPECT_LT(out.rfind("STOPPING\u2026"), leave);
    EXPECT_EQ(out.find(kFrameStart, leave), std::string::npos) << "nothing painted after leaving";
    const std::string summary = out.substr(leave + kLeave.size());
    // Wrapped to the 80 columns of the terminal it is left in, no line reaching the last column.
    EXPECT_EQ(summary, exit_summary(board_.snapshot(), Lang::En, 80));
    EXPECT_NE(summary, exit_summary(board_.snapshot(), Lang::En)) << "the alert is longer than a line";
    for (size_t at = 0, end; (end = summary.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_LE(text::width(summary.substr(at, end - at)), 78) << summary.substr(at, end - at);
    EXPECT_NE(summary.find("  ! Port 48001 is taken by another program."), std::string::npos);
    EXPECT_NE(summary.find("The player connected\n"), std::string::npos);
    EXPECT_NE(summary.find("Session ended after 1 min\n"), std::string::npos);
    EXPECT_NE(summary.find("Full log: /tmp/qv/agent.log\n"), std::string::npos);
    EXPECT_FALSE(detail::screen_active().load());
}

TEST_F(ScreenRunnerPty, AStopBeforeThePainterWakesStillPaintsTheStoppingState) {
    ScreenRunner runner;
    runner.start(Lang::Ru, board_, ColorMode::Ansi256, pty_.terminal.get());
    ASSERT_TRUE(recorder_->wait_for("ЖДЁМ ИГРОКА", 10s));
    board_.stopping();
    runner.stop();
    ASSERT_TRUE(recorder_->wait_for("Агент Quovia остановлен.", 5s));
    const std::string out = recorder_->text();
    EXPECT_LT(out.rfind("ОСТАНАВЛИВАЕМСЯ\u2026"), out.find(kLeave));
    runner.stop();  // a second stop does nothing
}

TEST_F(ScreenRunnerPty, ATerminalThatGoesAwayDoesNotHoldThePainter) {
    ScreenRunner runner;
    runner.start(Lang::En, board_, ColorMode::Ansi256, pty_.terminal.get());
    ASSERT_TRUE(recorder_->wait_for("WAITING FOR A PLAYER", 10s));
    recorder_.reset();
    pty_.master.reset();  // the terminal emulator is gone: writes now fail with EIO
    for (int i = 0; i < 20; ++i) board_.player_back();
    std::this_thread::sleep_for(700ms);
    const auto t0 = Clock::now();
    runner.stop();
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_FALSE(runner.running());
}

// Ctrl+S on the terminal, or a pipe nobody empties: the painter's writes would block, and the
// stop with them. Both must still end at once, and a stopped terminal gets a clean frame after.
TEST_F(ScreenRunnerPty, AStoppedTerminalDoesNotHoldTheStop) {
    ScreenRunner runner;
    runner.start(Lang::En, board_, ColorMode::Ansi256, pty_.terminal.get());
    ASSERT_TRUE(recorder_->wait_for("WAITING FOR A PLAYER", 10s));
    ASSERT_EQ(::tcflow(pty_.terminal.get(), TCOOFF), 0);
    for (int i = 0; i < 5; ++i) board_.player_back();
    std::this_thread::sleep_for(900ms);  // frames tried, and given up, while it is stopped
    ASSERT_TRUE(runner.running());
    const size_t seen = recorder_->text().size();
    ASSERT_EQ(::tcflow(pty_.terminal.get(), TCOON), 0);
    // The next frame after one cut short clears the screen first.
    EXPECT_TRUE(recorder_->wait_for("\x1b[2J\x1b[?25l\x1b[1;1H", 10s, seen)) << "no clean repaint";
    ASSERT_EQ(::tcflow(pty_.terminal.get(), TCOOFF), 0);
    std::this_thread::sleep_for(600ms);
    const auto t0 = Clock::now();
    runner.stop();
    EXPECT_LT(Clock::now() - t0, 1s) << "the stop waited for the terminal";
    EXPECT_FALSE(runner.running());
    ::tcflow(pty_.terminal.get(), TCOON);
}

TEST(ScreenRunnerPlain, AFullPipeDoesNotHoldTheStop) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // Full before the runner starts: every write of it finds no room.
    const int flags = fcntl(write_end.get(), F_GETFL);
    fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK);
    while (write(write_end.get(), "x", 1) == 1) {
    }
    fcntl(write_end.get(), F_SETFL, flags);
    status::Board board;
    fill_start_state(board);
    ScreenRunner runner;
    runner.start(Lang::En, board, ColorMode::Plain, write_end.get());
    for (int i = 0; i < 5; ++i) board.player_back();
    std::this_thread::sleep_for(600ms);
    const auto t0 = Clock::now();
    runner.stop();
    EXPECT_LT(Clock::now() - t0, 1s) << "the stop waited for the pipe";
    EXPECT_FALSE(runner.running());
}

TEST(ScreenRunnerPlain, EachEventOnceAndOnlyTheLastEightOfABurst) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    status::Board board;
    fill_start_state(board);
    Recorder recorder(read_end.get());
    ScreenRunner runner;
    runner.start(Lang::En, board, ColorMode::Plain, write_end.get());
    ASSERT_TRUE(recorder.wait_for("] Agent started\n", 10s));
    std::this_thread::sleep_for(600ms);  // idle refreshes must not print it again
    for (int i = 1; i <= 3; ++i) stream_for(board, i * 60);
    ASSERT_TRUE(recorder.wait_for("Session ended after 3 min\n", 10s));
    board.alert(status::Alert::Uinput);
    ASSERT_TRUE(recorder.wait_for("] ! Players' mouse and keyboard won't work", 10s));
    runner.stop();
    ASSERT_TRUE(recorder.wait_for("Quovia agent stopped.\n", 5s));

    const std::string out = recorder.text();
    EXPECT_EQ(out.rfind(plain_banner(board.snapshot(), Lang::En), 0), 0u);
    auto count = [&](const std::string& needle) {
        int n = 0;
        for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("] Agent started\n"), 1);
    EXPECT_EQ(count("] The player connected\n"), 3);
    for (int m = 1; m <= 3; ++m)
        EXPECT_EQ(count("Session ended after " + std::to_string(m) + " min\n"), 1) << m;
    EXPECT_EQ(count("won't work"), 1);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 22), "Quovia agent stopped.\n");

    // Nine events before the painter looks: the Board keeps the last eight, and they are printed.
    int burst_fds[2];
    ASSERT_EQ(pipe(burst_fds), 0);
    UniqueFd burst_read(burst_fds[0]), burst_write(burst_fds[1]);
    status::Board burst;
    fill_start_state(burst);
    for (int i = 1; i <= 9; ++i) burst.player_dropped(i * 60);
    Recorder burst_recorder(burst_read.get());
    ScreenRunner burst_runner;
    burst_runner.start(Lang::En, burst, ColorMode::Plain, burst_write.get());
    ASSERT_TRUE(burst_recorder.wait_for("holding the session for 9 min\n", 10s));
    burst_runner.stop();
    ASSERT_TRUE(burst_recorder.wait_for("Quovia agent stopped.\n", 5s));
    const std::string burst_out = burst_recorder.text();
    auto burst_count = [&](const std::string& needle) {
        int n = 0;
        for (size_t at = burst_out.find(needle); at != std::string::npos; at = burst_out.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(burst_count("] Agent started\n"), 0) << "dropped from the Board before it could be printed";
    EXPECT_EQ(burst_count("holding the session for 1 min\n"), 0);
    for (int m = 2; m <= 9; ++m)
        EXPECT_EQ(burst_count("holding the session for " + std::to_string(m) + " min\n"), 1) << m;
}

// A terminal echoes ^C where the cursor is, after the last line: the closing line must not follow
// it on the same line. A pipe has no echo and gets no empty line.
TEST(ScreenRunnerPlain, OnATerminalTheClosingLineStartsALineOfItsOwn) {
    test::PseudoTerminal pty;
    if (!pty.open(80, 24)) GTEST_SKIP() << "no pseudo-terminal available";
    status::Board board;
    fill_start_state(board);
    Recorder recorder(pty.master.get());
    ScreenRunner runner;
    runner.start(Lang::En, board, ColorMode::Plain, pty.terminal.get());
    ASSERT_TRUE(recorder.wait_for("] Agent started\n", 10s));
    runner.stop();
    ASSERT_TRUE(recorder.wait_for("Quovia agent stopped.\n", 5s));
    const std::string out = recorder.text();
    EXPECT_NE(out.find("] Agent started\n\nQuovia agent stopped.\n"), std::string::npos) << out;
}

TEST(ScreenRunnerPlain, AClosedPipeIsNotFatal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    read_end.reset();
    status::Board board;
    fill_start_state(board);
    // EPIPE instead of the signal, as the agent has it.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    ScreenRunner runner;
    runner.start(Lang::En, board, ColorMode::Plain, write_end.get());
    for (int i = 0; i < 5; ++i) board.player_back();
    std::this_thread::sleep_for(300ms);
    const auto t0 = Clock::now();
    runner.stop();
    EXPECT_LT(Clock::now() - t0, 2s) << "a write error must give the text up, not retry";
    EXPECT_FALSE(runner.running());
    sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace qv::tui
