#include "session/board_updates.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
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

// The process-wide Board as the session finds it: fresh (the test runner resets it), then the
// reports that lead there.
void reach(bool streaming, std::initializer_list<Alert> alerts) {
    auto& board = status::board();
    for (Alert a : alerts) board.alert(a);
    if (streaming) board_stream_started({"software (x264)", VideoCodec::H264, 640, 480, 30, false});
}

uint64_t version() { return status::board().version(); }

int count_events(const status::Snapshot& s, EventKind kind) {
    int n = 0;
    for (const auto& e : s.events) n += e.kind == kind;
    return n;
}

TEST(BoardUpdates, StreamStartShowsTheStreamThePlayerAndTheRouteInOneVersion) {
    struct Case {
        const char* name;
        std::string label;
        bool degraded;
        bool streaming_before;
        bool nvidia_after, capture_after, player_connected;
    } const kCases[] = {
        {"fresh software stream", "software (x264)", false, false, true, false, true},
        {"NVENC clears the driver alert", "NVENC", false, false, false, false, true},
        {"synthetic stand-in keeps the capture alert", "software (x264)", true, false, true, true, true},
        {"started again while streaming: the same player", "VA-API", false, true, true, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        status::board().reset();
        reach(c.streaming_before, {Alert::NvidiaDriver, Alert::Capture, Alert::Encoder});
        status::board().port_busy(48004);
        const uint64_t before = version();
        board_stream_started({c.label, VideoCodec::HEVC, 1280, 720, 60, c.degraded});
        auto s = status::board().snapshot();
        EXPECT_EQ(version() - before, 1u) << "the painter must never draw a part of it";
        EXPECT_EQ(s.encoder, c.label);
        EXPECT_EQ(s.codec, "HEVC");
        EXPECT_EQ(s.width, 1280u);
        EXPECT_EQ(s.height, 720u);
        EXPECT_EQ(s.fps, 60u);
        EXPECT_FALSE(s.alert(Alert::Encoder));
        EXPECT_FALSE(s.alert(Alert::PortBusy)) << "every port of the session is bound";
        EXPECT_EQ(s.alert(Alert::NvidiaDriver), c.nvidia_after);
        EXPECT_EQ(s.alert(Alert::Capture), c.capture_after);
        EXPECT_EQ(s.session, status::SessionState::Connected);
        EXPECT_EQ(count_events(s, EventKind::PlayerConnected), 1);
        EXPECT_EQ(s.events.back().kind == EventKind::PlayerConnected, c.player_connected);
        EXPECT_EQ(s.route, status::Route::Direct);
        EXPECT_GT(s.session_start, 0);
    }
}

// A socket that could not bind tells its errno; only another program holding the port is the
// owner's PortBusy alert, with that port.
TEST(BoardUpdates, ABindFailureIsThePortAlertOnlyWhenThePortIsTaken) {
    struct Case {
        int error;
        bool alert;
    } const kCases[] = {{EADDRINUSE, true}, {EACCES, false}, {EADDRNOTAVAIL, false}, {0, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.error);
        status::board().reset();
        board_bind_failed(48004, c.error);
        const auto s = status::board().snapshot();
        EXPECT_EQ(s.alert(Alert::PortBusy), c.alert);
        EXPECT_EQ(s.alert_port, c.alert ? 48004 : 0);
    }
    board_bind_failed(48001, EADDRINUSE);
    EXPECT_EQ(status::board().snapshot().alert_port, 48001) << "the port the last failure named";
    board_ports_free();
    EXPECT_FALSE(status::board().snapshot().alert(Alert::PortBusy));
}

TEST(BoardUpdates, HoldAndReturnAreEvents) {
    reach(true, {});
    board_stream_figures(14.8, 0.0f, 0.0f);
    uint64_t before = version();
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
    EXPECT_EQ(version() - before, 2u);
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events[1].kind, EventKind::PlayerDropped);
    EXPECT_EQ(s.events[1].value, 60);
    EXPECT_EQ(s.events[2].kind, EventKind::PlayerBack);
    // A session that ends while held leaves nothing held behind.
    board_player_dropped(30);
    status::board().session_ended(5);
    EXPECT_EQ(status::board().snapshot().hold_until, 0);
}

TEST(BoardUpdates, TheLauncherJoiningIsSeenOnceAndForgottenWithTheSession) {
    status::board().rented();
    const uint64_t before = version();
    board_launcher_joined();
    board_launcher_joined();
    EXPECT_TRUE(status::board().snapshot().launcher_joined);
    EXPECT_EQ(version() - before, 1u);
    status::board().session_ended(0);
    EXPECT_FALSE(status::board().snapshot().launcher_joined);
}

TEST(BoardUpdates, FiguresWaitForTheNextRedraw) {
    reach(true, {});
    uint64_t before = version();
    board_stream_figures(12.5, 0.0f, 3.0f);
    auto s = status::board().snapshot();
    EXPECT_EQ(s.bitrate_mbps, 12.5);
    EXPECT_EQ(s.latency_ms, -1.0);
    EXPECT_EQ(s.loss_pct, -1.0);
    board_stream_figures(8.0, 40.0f, 2.5f);
    s = status::board().snapshot();
    EXPECT_EQ(s.latency_ms, 40.0);
    EXPECT_EQ(s.loss_pct, 2.5);
    board_adaptive_bitrate(6200);
    EXPECT_EQ(status::board().snapshot().adaptive_bitrate_kbps, 6200u);
    EXPECT_EQ(version(), before);
}

// The figures wake nobody: a quiet screen repaints twice a second anyway, so they show within
// one repaint on a real terminal.
TEST(BoardUpdates, FiguresReachThePaintedScreenWithoutAWakeUp) {
    test::PseudoTerminal pty;
    if (!pty.open(80, 24)) GTEST_SKIP() << "no pseudo-terminal available";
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
    const uint64_t before = version();
    screen.clear();
    board_stream_figures(14.8, 23.0f, 0.5f);
    EXPECT_TRUE(shows("14.8 Mbit/s", std::chrono::seconds(3))) << screen;
    EXPECT_TRUE(shows("ping 23 ms", std::chrono::seconds(3))) << screen;
    EXPECT_EQ(version(), before);
    runner.stop();
}

}  // namespace
}  // namespace qv
