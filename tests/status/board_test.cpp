#include "status/board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

namespace qv::status {
namespace {

TEST(Board, KeepsTheLastEightEventsWithGrowingSequence) {
    Board b;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        for (int i = 0; i < 9; ++i) b.push_locked(EventKind::PlayerDropped, i);
        b.changed_locked();
    }
    Snapshot s = b.snapshot();
    ASSERT_EQ(s.events.size(), kEventCap);
    EXPECT_EQ(b.last_seq, 9u);
    const std::regex hh_mm(R"(([01]\d|2[0-3]):[0-5]\d)");
    for (size_t i = 0; i < s.events.size(); ++i) {
        EXPECT_EQ(s.events[i].seq, i + 2);
        EXPECT_EQ(s.events[i].value, int64_t(i + 1));
        EXPECT_EQ(s.events[i].alert, kNoAlert);
        EXPECT_TRUE(std::regex_match(s.events[i].time, hh_mm)) << s.events[i].time;
    }
}

TEST(Board, RaiseRecordsTheAlertOnceAndAlwaysBumpsRevision) {
    Board b;
    b.raise(Alert::PortBusy, 5003);
    b.raise(Alert::PortBusy, 5004);
    Snapshot s = b.snapshot();
    EXPECT_EQ(b.revision, 2u);
    EXPECT_TRUE(s.alert(Alert::PortBusy));
    EXPECT_EQ(s.alert_port, 5004);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].kind, EventKind::AlertRaised);
    EXPECT_EQ(s.events[0].alert, static_cast<uint8_t>(Alert::PortBusy));
    EXPECT_EQ(s.events[0].value, 0);

    // Another alert does not touch the port; each gets its own event.
    b.raise(Alert::Uinput, 9);
    s = b.snapshot();
    EXPECT_EQ(s.alert_port, 5004);
    EXPECT_TRUE(s.alert(Alert::Uinput));
    EXPECT_FALSE(s.alert(Alert::Capture));
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[1].alert, static_cast<uint8_t>(Alert::Uinput));
}

TEST(Board, RaiseOfAnActiveAlertWakesAWaiter) {
    using Clock = std::chrono::steady_clock;
    Board b;
    b.raise(Alert::Encoder, 0);
    const uint64_t seen = b.revision;
    bool waiting = false;
    bool woke = false;
    Clock::time_point woke_at;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(b.mutex);
        waiting = true;
        // A change without a notify would still be seen when this wait times out: the time tells.
        woke = b.cv.wait_for(lock, std::chrono::seconds(20), [&] { return b.revision != seen; });
        woke_at = Clock::now();
    });
    // The waiter holds the lock until it waits, so the raise below comes after its first check.
    while (true) {
        std::lock_guard<std::mutex> lock(b.mutex);
        if (waiting) break;
    }
    const auto raised_at = Clock::now();
    b.raise(Alert::Encoder, 0);
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_LT(woke_at - raised_at, std::chrono::seconds(5)) << "woken by the timeout, not by the raise";
    EXPECT_EQ(b.snapshot().events.size(), 1u);
}

TEST(Board, SessionEndedFromEachState) {
    struct Case {
        SessionState state;
        bool ok;
        int64_t secs;
        int64_t started_ago;  // session_start = now - this
        bool changes;
        EventKind kind;
        int64_t value;
    };
    const Case kCases[] = {
        {SessionState::Idle, false, 42, 0, false, EventKind::SessionEnded, 0},
        {SessionState::Idle, true, 42, 0, false, EventKind::SessionEnded, 0},
        {SessionState::Connecting, false, 42, 0, true, EventKind::SessionFailed, 0},
        {SessionState::Connecting, true, 42, 0, true, EventKind::SessionEnded, 42},
        {SessionState::Connected, false, 42, 0, true, EventKind::SessionEnded, 42},
        {SessionState::Connected, true, -1, 100, true, EventKind::SessionEnded, 100},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(int(c.state) * 10 + int(c.ok));
        Board b;
        b.raise(Alert::Capture, 0);
        {
            std::lock_guard<std::mutex> lock(b.mutex);
            b.state.session = c.state;
            b.state.session_start = int64_t(time(nullptr)) - c.started_ago;
            b.state.codec = "HEVC";
            b.state.width = 1280;
            b.state.height = 720;
            b.state.fps = 60;
            b.state.route = Route::Direct;
            b.state.bitrate_mbps = 12.5;
            b.state.latency_ms = 8;
            b.state.loss_pct = 0.5;
            b.state.adaptive_bitrate_kbps = 6200;
        }
        const uint64_t rev = b.revision;
        b.session_ended(c.ok, c.secs);
        Snapshot s = b.snapshot();
        EXPECT_TRUE(s.alert(Alert::Capture));  // alerts are not the session's
        if (!c.changes) {
            EXPECT_EQ(b.revision, rev);
            EXPECT_EQ(s.events.size(), 1u);
            EXPECT_EQ(s.codec, "HEVC");
            continue;
        }
        EXPECT_EQ(b.revision, rev + 1);
        ASSERT_EQ(s.events.size(), 2u);
        EXPECT_EQ(s.events[0].kind, EventKind::AlertRaised);
        EXPECT_EQ(s.events[1].kind, c.kind);
        EXPECT_NEAR(double(s.events[1].value), double(c.value), 1.0);
        EXPECT_EQ(s.session, SessionState::Idle);
        EXPECT_EQ(s.session_start, 0);
        EXPECT_EQ(s.codec, "");
        EXPECT_EQ(s.width + s.height + s.fps, 0u);
        EXPECT_EQ(s.route, Route::None);
        EXPECT_EQ(s.bitrate_mbps, -1.0);
        EXPECT_EQ(s.latency_ms, -1.0);
        EXPECT_EQ(s.loss_pct, -1.0);
        EXPECT_EQ(s.adaptive_bitrate_kbps, 0u) << "the next rental shows no bitrate of this one";
    }
}

TEST(Board, SnapshotCarriesTheStoppingFlag) {
    Board b;
    EXPECT_FALSE(b.snapshot().stopping);
    b.stopping_flag.store(true);
    EXPECT_TRUE(b.snapshot().stopping);
    std::lock_guard<std::mutex> lock(b.mutex);
    EXPECT_FALSE(b.state.stopping);
    EXPECT_EQ(b.revision, 0u);
}

TEST(Board, RouteDirectRule) {
    struct Case {
        Route from;
        SessionState session;
        bool changed;
        bool stream_direct;
    };
    const Case kCases[] = {
        {Route::None, SessionState::Connected, true, false},
        {Route::Relay, SessionState::Connected, true, true},
        {Route::Relay, SessionState::Connecting, true, false},
        {Route::Direct, SessionState::Connected, false, false},
    };
    for (const auto& c : kCases) {
        Board b;
        std::lock_guard<std::mutex> lock(b.mutex);
        b.state.route = c.from;
        b.state.session = c.session;
        EXPECT_EQ(b.set_route_direct_locked(), c.changed) << int(c.from) << int(c.session);
        EXPECT_EQ(b.state.route, Route::Direct);
        EXPECT_EQ(b.state.events.size(), c.stream_direct ? 1u : 0u);
        if (c.stream_direct) {
            EXPECT_EQ(b.state.events[0].kind, EventKind::StreamDirect);
        }
    }
}

TEST(Board, ClearAlertReportsWhetherItWasActive) {
    Board b;
    b.raise(Alert::TokenRejected, 0);
    std::lock_guard<std::mutex> lock(b.mutex);
    EXPECT_TRUE(b.clear_alert_locked(Alert::TokenRejected));
    EXPECT_FALSE(b.clear_alert_locked(Alert::TokenRejected));
    EXPECT_FALSE(b.state.alerts[static_cast<uint8_t>(Alert::TokenRejected)]);
}

TEST(Board, ProcessWideInstanceStartsAtTheInitialValues) {
    Snapshot s = board().snapshot();
    EXPECT_EQ(&board(), &board());
    EXPECT_EQ(s.host, Host::Monitor);
    EXPECT_EQ(s.link, LinkState::Connecting);
    EXPECT_EQ(s.session, SessionState::Idle);
    EXPECT_EQ(s.bitrate_mbps, -1.0);
    EXPECT_TRUE(s.events.empty());
    for (bool a : s.alerts) EXPECT_FALSE(a);
}

}  // namespace
}  // namespace qv::status
