#include "status/board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qv::status {
namespace {

// A Board on a clock the test sets.
struct ClockedBoard {
    int64_t now = 1'700'000'000;
    Board board{[this] { return now; }};
};

StreamStart hevc_stream(AlertSet answered = {}) {
    StreamStart s;
    s.encoder = "NVENC";
    s.codec = "HEVC";
    s.width = 2560;
    s.height = 1440;
    s.fps = 120;
    s.adaptive_bitrate_kbps = 24000;
    s.answered = answered;
    return s;
}

int count(const Snapshot& s, EventKind kind) {
    int n = 0;
    for (const Event& e : s.events) n += e.kind == kind;
    return n;
}

TEST(Board, KeepsTheLastEightEventsWithGrowingSequence) {
    Board b;
    for (int i = 0; i < 9; ++i) b.player_dropped(i);
    Snapshot s = b.snapshot();
    ASSERT_EQ(s.events.size(), kEventCap);
    const std::regex hh_mm(R"(([01]\d|2[0-3]):[0-5]\d)");
    for (size_t i = 0; i < s.events.size(); ++i) {
        EXPECT_EQ(s.events[i].seq, i + 2);
        EXPECT_EQ(s.events[i].value, int64_t(i + 1));
        EXPECT_EQ(s.events[i].alert, kNoAlert);
        EXPECT_TRUE(std::regex_match(s.events[i].time, hh_mm)) << s.events[i].time;
    }
}

TEST(Board, RaiseRecordsTheAlertOnceAndAlwaysMakesAVersion) {
    Board b;
    b.port_busy(5003);
    b.port_busy(5004);
    Snapshot s = b.snapshot();
    EXPECT_EQ(b.version(), 2u);
    EXPECT_TRUE(s.alert(Alert::PortBusy));
    EXPECT_EQ(s.alert_port, 5004);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].kind, EventKind::AlertRaised);
    EXPECT_EQ(s.events[0].alert, static_cast<uint8_t>(Alert::PortBusy));
    EXPECT_EQ(s.events[0].value, 0);

    // Another alert does not touch the port; each gets its own event.
    b.alert(Alert::Uinput);
    s = b.snapshot();
    EXPECT_EQ(s.alert_port, 5004);
    EXPECT_TRUE(s.alert(Alert::Uinput));
    EXPECT_FALSE(s.alert(Alert::Capture));
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[1].alert, static_cast<uint8_t>(Alert::Uinput));
}

TEST(Board, TheUinputAlertKeepsWhichFaultItWasInItsEvent) {
    struct Case {
        bool missing, packaged;
        int64_t event_value;
    } const kCases[] = {
        {true, true, kUinputMissingEvent}, {true, false, kUinputMissingEvent}, {false, false, 0}};
    for (const Case& c : kCases) {
        Board b;
        b.uinput_unwritable(c.missing, c.packaged);
        const Snapshot s = b.snapshot();
        EXPECT_EQ(b.version(), 1u) << "the fault and its alert in one change";
        EXPECT_TRUE(s.alert(Alert::Uinput));
        EXPECT_EQ(s.uinput_missing, c.missing);
        EXPECT_EQ(s.uinput_module_packaged, c.packaged);
        ASSERT_EQ(s.events.size(), 1u);
        EXPECT_EQ(s.events[0].value, c.event_value);
    }
}

TEST(Board, AReportWakesAWaiter) {
    using Clock = std::chrono::steady_clock;
    Board b;
    b.alert(Alert::Encoder);
    const uint64_t seen = b.version();
    const std::atomic<bool> never{false};
    std::atomic<bool> started{false};
    uint64_t woke_with = 0;
    Clock::time_point woke_at;
    std::thread waiter([&] {
        started = true;
        // A change without a notify would still be seen when this wait times out: the time tells.
        woke_with = b.wait_for_change(seen, std::chrono::seconds(20), never);
        woke_at = Clock::now();
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely waiting by now
    const auto raised_at = Clock::now();
    b.alert(Alert::Encoder);  // already active: still a version, and a wake-up
    waiter.join();
    EXPECT_EQ(woke_with, seen + 1);
    EXPECT_LT(woke_at - raised_at, std::chrono::seconds(5)) << "woken by the timeout, not by the report";
    EXPECT_EQ(b.snapshot().events.size(), 1u);
}

TEST(Board, AWaiterEndsAtItsStopWithoutAVersion) {
    Board b;
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        EXPECT_EQ(b.wait_for_change(0, std::chrono::seconds(60), stop), 0u);
    });
    while (!started) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    stop = true;
    b.wake_waiters();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10))
        << "the stop did not end the wait";
}

TEST(Board, SessionEndedFromEachState) {
    struct Case {
        const char* name;
        std::function<void(Board&)> reach;
        int64_t secs;
        bool changes;
        EventKind kind;
        int64_t value;
    };
    const Case kCases[] = {
        {"idle: nothing to end", [](Board&) {}, 42, false, EventKind::SessionEnded, 0},
        {"rented, never streamed", [](Board& b) { b.rented(); }, 42, true, EventKind::SessionFailed, 0},
        {"streamed", [](Board& b) { b.session_started(hevc_stream()); }, 42, true, EventKind::SessionEnded,
         42},
        {"streamed, measured by the Board", [](Board& b) { b.session_started(hevc_stream()); }, -1, true,
         EventKind::SessionEnded, 100},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ClockedBoard clocked;
        Board& b = clocked.board;
        b.alert(Alert::Capture);
        c.reach(b);
        b.stream_figures(12.5, 8.0f, 0.5f);
        b.picture_short(9000);
        clocked.now += 100;
        const uint64_t version = b.version();
        const Snapshot before = b.snapshot();
        b.session_ended(c.secs);
        Snapshot s = b.snapshot();
        EXPECT_TRUE(s.alert(Alert::Capture));  // alerts are not the session's
        if (!c.changes) {
            EXPECT_EQ(b.version(), version);
            EXPECT_EQ(s.events.size(), before.events.size());
            EXPECT_EQ(s.bitrate_mbps, 12.5);
            continue;
        }
        EXPECT_EQ(b.version(), version + 1);
        ASSERT_EQ(s.events.size(), before.events.size() + 1);
        EXPECT_EQ(s.events.back().kind, c.kind);
        EXPECT_EQ(s.events.back().value, c.value);
        EXPECT_EQ(s.session, SessionState::Idle);
        EXPECT_EQ(s.session_start, 0);
        EXPECT_EQ(s.codec, "");
        EXPECT_EQ(s.width + s.height + s.fps, 0u);
        EXPECT_EQ(s.route, Route::None);
        EXPECT_EQ(s.bitrate_mbps, -1.0);
        EXPECT_EQ(s.latency_ms, -1.0);
        EXPECT_EQ(s.loss_pct, -1.0);
        EXPECT_EQ(s.adaptive_bitrate_kbps, 0u) << "the next rental shows no bitrate of this one";
        EXPECT_EQ(s.picture_needs_kbps, 0u);
    }
}

TEST(Board, SnapshotCarriesTheStoppingFlag) {
    Board b;
    EXPECT_FALSE(b.snapshot().stopping);
    b.stopping();
    EXPECT_TRUE(b.snapshot().stopping);
    EXPECT_TRUE(b.is_stopping());
    EXPECT_EQ(b.version(), 0u) << "a signal handler makes no version: the painter looks at the flag";
}

TEST(Board, AStreamStartShowsTheStreamAndClearsWhatItAnswers) {
    ClockedBoard clocked;
    Board& b = clocked.board;
    for (Alert a : {Alert::Encoder, Alert::Capture, Alert::NvidiaDriver, Alert::TokenRejected}) b.alert(a);
    b.rented();
    EXPECT_EQ(b.snapshot().route, Route::None);
    b.session_started(hevc_stream({Alert::Encoder, Alert::Capture}));
    Snapshot s = b.snapshot();
    EXPECT_EQ(s.session, SessionState::Connected);
    EXPECT_EQ(s.session_start, clocked.now);
    EXPECT_EQ(s.route, Route::Direct);
    EXPECT_EQ(s.encoder, "NVENC");
    EXPECT_EQ(s.codec, "HEVC");
    EXPECT_EQ(s.width, 2560u);
    EXPECT_EQ(s.height, 1440u);
    EXPECT_EQ(s.fps, 120u);
    EXPECT_EQ(s.adaptive_bitrate_kbps, 24000u);
    EXPECT_FALSE(s.alert(Alert::Encoder));
    EXPECT_FALSE(s.alert(Alert::Capture));
    EXPECT_TRUE(s.alert(Alert::NvidiaDriver)) << "only what the reporter named is answered";
    EXPECT_TRUE(s.alert(Alert::TokenRejected));
    EXPECT_EQ(count(s, EventKind::PlayerConnected), 1);

    // Started again while connected: the same player, still from the first start.
    clocked.now += 30;
    b.session_started(hevc_stream({Alert::NvidiaDriver}));
    s = b.snapshot();
    EXPECT_EQ(count(s, EventKind::PlayerConnected), 1);
    EXPECT_EQ(s.session_start, clocked.now - 30);
    EXPECT_FALSE(s.alert(Alert::NvidiaDriver));
}

TEST(Board, TheLinkAndItsTime) {
    ClockedBoard clocked;
    Board& b = clocked.board;
    b.alert(Alert::SecondAgent);
    b.alert(Alert::TokenRejected);
    b.link_down();  // never up: no PlatformLost
    EXPECT_EQ(b.snapshot().link, LinkState::Offline);
    EXPECT_EQ(b.snapshot().link_since, clocked.now);
    clocked.now += 5;
    b.link_up({Alert::SecondAgent});
    Snapshot s = b.snapshot();
    EXPECT_EQ(s.link, LinkState::Connected);
    EXPECT_EQ(s.link_since, clocked.now);
    EXPECT_FALSE(s.alert(Alert::SecondAgent));
    EXPECT_TRUE(s.alert(Alert::TokenRejected));
    clocked.now += 5;
    b.link_up({});  // still up: its time stays
    EXPECT_EQ(b.snapshot().link_since, clocked.now - 5);
    b.link_down();
    b.link_down();
    s = b.snapshot();
    EXPECT_EQ(s.link_since, clocked.now);
    EXPECT_EQ(count(s, EventKind::PlatformConnected), 1);
    EXPECT_EQ(count(s, EventKind::PlatformLost), 1) << "lost once, when it was up";

    // Standalone: a second start of the mode is no link change.
    clocked.now += 5;
    b.standalone();
    EXPECT_EQ(b.snapshot().link_since, clocked.now);
    clocked.now += 5;
    b.standalone();
    EXPECT_EQ(b.snapshot().link, LinkState::Standalone);
    EXPECT_EQ(b.snapshot().link_since, clocked.now - 5);
}

// The painter redraws whenever the version moves: every report is one version, so a frame shows
// all of a report or none of it, and a report that changed nothing wakes nobody.
TEST(Board, EveryReportIsOneVersion) {
    using Step = std::function<void(Board&)>;
    struct Case {
        const char* name;
        Step before;
        Step report;
        uint64_t versions;
    };
    const Step nothing = [](Board&) {};
    const Step streaming = [](Board& b) {
        b.rented();
        b.session_started(hevc_stream());
    };
    const Case kCases[] = {
        {"agent started", nothing,
         [](Board& b) {
             b.agent_started({"1.4.2", "pc", "/var/log/a.log"});
         },
         1},
        {"log problem", nothing, [](Board& b) { b.log_problem("/x (Permission denied)"); }, 1},
        {"gpu", nothing, [](Board& b) { b.gpu_found("amdgpu GPU"); }, 1},
        {"standalone", nothing, [](Board& b) { b.standalone(); }, 1},
        {"link up", nothing,
         [](Board& b) {
             b.link_up({Alert::SecondAgent, Alert::TokenRejected});
         },
         1},
        {"link down", nothing, [](Board& b) { b.link_down(); }, 1},
        {"rented", nothing, [](Board& b) { b.rented(); }, 1},
        {"launcher refused", nothing, [](Board& b) { b.launcher_refused(true); }, 1},
        {"launcher joined", [](Board& b) { b.rented(); }, [](Board& b) { b.launcher_joined(); }, 1},
        {"launcher joined again", [](Board& b) { b.launcher_joined(); },
         [](Board& b) { b.launcher_joined(); }, 0},
        {"stream start", [](Board& b) { b.rented(); },
         [](Board& b) {
             b.session_started(hevc_stream({Alert::Encoder, Alert::Capture, Alert::PortBusy}));
         },
         1},
        {"stream start, idle before", nothing, [](Board& b) { b.session_started(hevc_stream()); }, 1},
        {"encoder changed", streaming, [](Board& b) { b.encoder_changed("software (x264)"); }, 1},
        {"player dropped", streaming, [](Board& b) { b.player_dropped(60); }, 1},
        {"player back", streaming, [](Board& b) { b.player_back(); }, 1},
        {"session ended", streaming, [](Board& b) { b.session_ended(60); }, 1},
        {"session ended while idle", nothing, [](Board& b) { b.session_ended(60); }, 0},
        {"alert", nothing, [](Board& b) { b.alert(Alert::Capture); }, 1},
        {"port busy", nothing, [](Board& b) { b.port_busy(48001); }, 1},
        {"uinput", nothing, [](Board& b) { b.uinput_unwritable(true, true); }, 1},
        {"alert cleared", [](Board& b) { b.port_busy(48001); },
         [](Board& b) { b.alert_cleared(Alert::PortBusy); }, 1},
        {"alert cleared that was off", nothing, [](Board& b) { b.alert_cleared(Alert::PortBusy); }, 0},
        {"figures", streaming, [](Board& b) { b.stream_figures(14.8, 23.0f, 0.5f); }, 0},
        {"adaptive bitrate", streaming, [](Board& b) { b.adaptive_bitrate(9000); }, 0},
        {"picture short", streaming, [](Board& b) { b.picture_short(5000); }, 0},
        {"stopping", nothing, [](Board& b) { b.stopping(); }, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Board b;
        c.before(b);
        const uint64_t before = b.version();
        c.report(b);
        EXPECT_EQ(b.version() - before, c.versions);
    }
}

// A stream start changes nine things the screen shows. Readers taking snapshots while a session
// after another starts and ends must each see a whole stream or none of it: never the picture
// without the player, the player without the route, or the encoder's alert beside a stream.
TEST(Board, ASnapshotNeverShowsHalfAStreamStart) {
    struct Seen {
        std::atomic<uint64_t> streaming{0}, waiting{0};
        uint64_t mixed = 0;  // the reader's own until it is joined
        std::string first_mix;
        bool saw_both() const { return streaming.load() > 0 && waiting.load() > 0; }
    };
    auto check = [](const Snapshot& s, Seen& seen) {
        const bool picture = s.codec == "HEVC" && s.width == 2560 && s.height == 1440 && s.fps == 120 &&
                             s.adaptive_bitrate_kbps == 24000;
        const bool no_picture =
            s.codec.empty() && s.width == 0 && s.height == 0 && s.fps == 0 && s.adaptive_bitrate_kbps == 0;
        const bool whole_stream = s.session == SessionState::Connected && picture &&
                                  s.route == Route::Direct && s.session_start > 0 &&
                                  !s.alert(Alert::Encoder) && s.encoder == "NVENC" && !s.events.empty() &&
                                  s.events.back().kind == EventKind::PlayerConnected;
        const bool no_stream = s.session != SessionState::Connected && no_picture && s.route == Route::None &&
                               s.session_start == 0;
        if (whole_stream) {
            ++seen.streaming;
        } else if (no_stream) {
            ++seen.waiting;
        } else if (seen.mixed++ == 0) {
            seen.first_mix = "session " + std::to_string(int(s.session)) + ", codec '" + s.codec + "', " +
                             std::to_string(s.width) + "x" + std::to_string(s.height) + ", route " +
                             std::to_string(int(s.route)) + ", encoder alert " +
                             std::to_string(s.alert(Alert::Encoder));
        }
    };
    Board b;
    std::atomic<bool> done{false};
    std::atomic<int> readers{0};
    // One reader as the painter reads (a snapshot per version it wakes for), one as fast as it can.
    Seen painter_seen, spinner_seen;
    std::thread painter([&] {
        ++readers;
        uint64_t version = 0;
        do {
            version = b.wait_for_change(version, std::chrono::milliseconds(50), done);
            check(b.snapshot(), painter_seen);
        } while (!done);
    });
    std::thread spinner([&] {
        ++readers;
        do check(b.snapshot(), spinner_seen);
        while (!done);
    });
    // Sessions until each reader has seen a stream and a waiting PC, past a floor that gives a
    // half change many chances; a loaded machine only makes it take longer.
    constexpr int kAtLeast = 3000;
    constexpr int kAtMost = 2'000'000;
    int sessions = 0;
    std::thread writer([&] {
        while (readers.load() < 2) std::this_thread::yield();
        while (sessions < kAtMost &&
               (sessions < kAtLeast || !painter_seen.saw_both() || !spinner_seen.saw_both())) {
            b.alert(Alert::Encoder);
            b.rented();
            b.session_started(hevc_stream({Alert::Encoder}));
            b.session_ended(1);
            ++sessions;
        }
        done = true;
        b.wake_waiters();
    });
    writer.join();
    painter.join();
    spinner.join();
    for (const Seen* seen : {&painter_seen, &spinner_seen}) {
        EXPECT_EQ(seen->mixed, 0u) << "first mixed snapshot: " << seen->first_mix;
        EXPECT_TRUE(seen->saw_both()) << seen->streaming.load() << " streaming, " << seen->waiting.load()
                                      << " waiting after " << sessions << " sessions";
    }
}

TEST(Board, ClearAlertReportsWhetherItWasActive) {
    Board b;
    b.alert(Alert::TokenRejected);
    const uint64_t version = b.version();
    b.alert_cleared(Alert::TokenRejected);
    EXPECT_EQ(b.version(), version + 1);
    b.alert_cleared(Alert::TokenRejected);
    EXPECT_EQ(b.version(), version + 1);
    EXPECT_FALSE(b.snapshot().alert(Alert::TokenRejected));
}

TEST(Board, ResetGivesAFreshBoardAndStillMovesTheVersion) {
    Board b;
    b.agent_started({"1.0", "pc", ""});
    b.port_busy(48001);
    b.stopping();
    const uint64_t version = b.version();
    b.reset();
    const Snapshot s = b.snapshot();
    EXPECT_GT(b.version(), version) << "a painter of the old state must see a change";
    EXPECT_TRUE(s.events.empty());
    EXPECT_FALSE(s.alert(Alert::PortBusy));
    EXPECT_FALSE(s.stopping);
    EXPECT_EQ(s.version, "");
    b.alert(Alert::Capture);
    EXPECT_EQ(b.snapshot().events.at(0).seq, 1u) << "events are counted afresh";
}

TEST(Board, ProcessWideInstanceStartsAtTheInitialValues) {
    Snapshot s = board().snapshot();
    EXPECT_EQ(&board(), &board());
    EXPECT_EQ(s.link, LinkState::Connecting);
    EXPECT_EQ(s.session, SessionState::Idle);
    EXPECT_EQ(s.bitrate_mbps, -1.0);
    EXPECT_TRUE(s.events.empty());
    for (bool a : s.alerts) EXPECT_FALSE(a);
}

}  // namespace
}  // namespace qv::status
