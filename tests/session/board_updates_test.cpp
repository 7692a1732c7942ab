#include "session/board_updates.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/clock.h"
#include "status/board.h"
#include "tests/support/pseudo_terminal.h"
#include "tui/screen_runner.h"

namespace qv {
namespace {

using status::Alert;
using status::EventKind;

void reset_board(status::SessionState session, status::Route route, std::initializer_list<Alert> alerts) {
    auto& board = status::board();
    std::lock_guard lock(board.mutex);
    board.state = status::Snapshot{};
    board.state.session = session;
    board.state.route = route;
    for (Alert a : alerts) board.state.alerts[uint8_t(a)] = true;
}

uint64_t revision() {
    auto& board = status::board();
    std::lock_guard lock(board.mutex);
    return board.revision;
}

int count_events(const status::Snapshot& s, EventKind kind) {
    int n = 0;
    for (const auto& e : s.events) n += e.kind == kind;
    return n;
}

TEST(BoardUpdates, StreamStartShowsTheStreamThePlayerAndTheRoute) {
    struct Case {
        const char* name;
        std::string label;
        bool degraded;
        status::SessionState before;
        status::Route route_before;
        uint64_t increments;
        bool nvidia_after, capture_after, player_connected, stream_direct;
    } const kCases[] = {
        {"fresh software stream", "software (x264)", false, status::SessionState::Idle, status::Route::None, 3,
         true, false, true, false},
        {"NVENC clears the driver alert", "NVENC", false, status::SessionState::Idle, status::Route::None, 3, false,
         false, true, false},
        {"synthetic stand-in keeps the capture alert", "software (x264)", true, status::SessionState::Idle,
         status::Route::None, 3, true, true, true, false},
        {"platform session already connected, relay before", "software (x264)", false,
         status::SessionState::Connected, status::Route::Relay, 2, true, true, false, true},
        {"connected and direct: only the encoder update", "VA-API", false, status::SessionState::Connected,
         status::Route::Direct, 1, true, true, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        reset_board(c.before, c.route_before,
                    {Alert::NvidiaDriver, Alert::Capture, Alert::Encoder, Alert::PortBusy});
        uint64_t before = revision();
        board_stream_started({c.label, VideoCodec::HEVC, 1280, 720, 60, c.degraded});
        auto s = status::board().snapshot();
        EXPECT_EQ(revision() - before, c.increments);
        EXPECT_EQ(s.encoder, c.label);
        EXPECT_EQ(s.codec, "HEVC");
        EXPECT_EQ(s.width, 1280u);
        EXPECT_EQ(s.height, 720u);
        EXPECT_EQ(s.fps, 60u);
        EXPECT_FALSE(s.alert(Alert::Encoder));
        EXPECT_EQ(s.alert(Alert::NvidiaDriver), c.nvidia_after);
        EXPECT_EQ(s.alert(Alert::Capture), c.capture_after);
        EXPECT_EQ(s.alert(Alert::PortBusy), !c.player_connected);
        EXPECT_EQ(s.session, status::SessionState::Connected);
        EXPECT_EQ(count_events(s, EventKind::PlayerConnected), c.player_connected ? 1 : 0);
        EXPECT_EQ(count_events(s, EventKind::StreamDirect), c.stream_direct ? 1 : 0);
        EXPECT_EQ(s.route, status::Route::Direct);
        if (c.player_connected) {
            EXPECT_GT(s.session_start, 0);
        }
    }
}

TEST(BoardUpdates, HoldAndReturnAreEvents) {
    reset_board(status::SessionState::Connected, status::Route::Direct, {});
    board_stream_figures(14.8, 0.0f, 0.0f);
    uint64_t before = revision();
    const int64_t dropped_at = unix_seconds();
    board_player_dropped(60);
    auto held = status::board().snapshot();
    // The screen counts the hold down and shows no bitrate of a stream that stopped.
    EXPECT_GE(held.hold_until, dropped_at + 60);
    EXPECT_LE(held.hold_until, unix_seconds() + 60);
    EXPECT_EQ(held.bitrate_mbps, -1.0);
    board_player_back();
    auto s = status::board().snapshot();
    EXPECT_EQ(s.hold_until, 0);
    EXPECT_EQ(revision() - before, 2u);
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].kind, EventKind::PlayerDropped);
    EXPECT_EQ(s.events[0].value, 60);
    EXPECT_EQ(s.events[1].kind, EventKind::PlayerBack);
    // A session that ends while held leaves nothing held behind.
    board_player_dropped(30);
    status::board().session_ended(false, 5);
    EXPECT_EQ(status::board().snapshot().hold_until, 0);
}

TEST(BoardUpdates, TheLauncherJoiningIsSeenOnceAndForgottenWithTheSession) {
    reset_board(status::SessionState::Connecting, status::Route::None, {});
    const uint64_t before = revision();
    board_launcher_joined();
    board_launcher_joined();
    EXPECT_TRUE(status::board().snapshot().launcher_joined);
    EXPECT_EQ(revision() - before, 1u);
    status::board().session_ended(false, 0);
    EXPECT_FALSE(status::board().snapshot().launcher_joined);
}

TEST(BoardUpdates, FiguresWaitForTheNextRedraw) {
    reset_board(status::SessionState::Connected, status::Route::Direct, {});
    uint64_t before = revision();
    board_stream_figures(12.5, 0.0f, 3.0f);
    auto s = status::board().snapshot();
    EXPECT_EQ(s.bitrate_mbps, 12.5);
    EXPECT_EQ(s.latency_ms, -1.0);
    EXPECT_EQ(s.loss_pct, -1.0);
    board_stream_figures(8.0, 40.0f, 2.5f);
    s = status::board().snapshot();
    EXPECT_EQ(s.latency_ms, 40.0);
    EXPECT_EQ(s.loss_pct, 2.5);
    EXPECT_EQ(revision(), before);
}

// The figures wake nobody: a quiet screen repaints twice a second anyway, so they show within
// one repaint on a real terminal.
TEST(BoardUpdates, FiguresReachThePaintedScreenWithoutAWakeUp) {
    test::PseudoTerminal pty;
    if (!pty.open(80, 24)) GTEST_SKIP() << "no pseudo-terminal available";
    reset_board(status::SessionState::Connected, status::Route::Direct, {});
    board_stream_started({"software (x264)", VideoCodec::H264, 1280, 720, 60, false});
    tui::ScreenRunner runner;
    runner.start(tui::Lang::En, status::board(), tui::ColorMode::Ansi256, pty.terminal.get());
    std::string screen;
    auto shows = [&](const std::string& needle, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (screen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pty.master.get(), POLLIN, 0};
            char buf[65536];
            if (::poll(&p, 1, 50) > 0)
                if (const ssize_t n = ::read(pty.master.get(), buf, sizeof buf); n > 0)
                    screen.append(buf, size_t(n));
        }
        return screen.find(needle) != std::string::npos;
    };
    ASSERT_TRUE(shows("1280\u00d7720", std::chrono::seconds(10))) << screen;
    const uint64_t before = revision();
    screen.clear();
    board_stream_figures(14.8, 23.0f, 0.5f);
    EXPECT_TRUE(shows("14.8 Mbit/s", std::chrono::seconds(3))) << screen;
    EXPECT_TRUE(shows("ping 23 ms", std::chrono::seconds(3))) << screen;
    EXPECT_EQ(revision(), before);
    runner.stop();
}

}  // namespace
}  // namespace qv
