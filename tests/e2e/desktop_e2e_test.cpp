// The agent on a real X desktop (a private Xvfb) and what it sends, read by FFmpeg's own
// tools: the colours the stream signals, odd sizes, and an X server that dies or hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/capture/xvfb_server.h"
#include "tests/e2e/agent_harness.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SanitizerCheck {
    Agent& agent;
    ~SanitizerCheck() {
        EXPECT_EQ(agent.stop_and_collect_findings(), "");
        if (testing::Test::HasFailure())
            std::cerr << "---- agent log ----\n" << agent.log() << "---- end of agent log ----\n";
    }
};

// Lets a stopped X server run again when the test leaves, so that it can be stopped for good.
struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
};

// The merchant's ways to stop: a signal ends the agent, a panic only the session.
struct Stop {
    const char* name;
    int sig;
    const char* reason;
    bool agent_exits;
};
constexpr Stop kStops[] = {
    {"SIGTERM", SIGTERM, "shutdown", true},
    {"SIGINT", SIGINT, "shutdown", true},
    {"panic", SIGUSR1, "merchant_panic", false},
};

int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Xvfb with something on it, the agent capturing it and a launcher streaming for long; the
// agent is stopped and checked first when it goes.
struct DesktopSession {
    Agent agent;
    test::XvfbServer xvfb;
    test::ChildProcess launcher;
    SanitizerCheck checked{agent};
};

class DesktopE2E : public testing::Test {
protected:
    void SetUp() override {
        std::string missing = missing_binaries();
        if (!missing.empty()) GTEST_SKIP() << "needs the built binaries: " << missing;
    }

    void start_desktop_session(DesktopSession& session) {
        auto& [agent, xvfb, launcher, checked] = session;
        if (agent.port_base() == 0) GTEST_SKIP() << "no free loopback port range";
        if (!xvfb.start(640, 360, 24, true)) GTEST_SKIP() << "cannot start Xvfb: " << xvfb.error();
        ASSERT_TRUE(test::paint_root(xvfb.display(), {{0, 0, 320, 360, 0x20, 0x80, 0xc0}}));
        ASSERT_TRUE(agent.start({"--capture", "x11", "--display", xvfb.display(), "--reconnect-grace", "0"}));
        ASSERT_TRUE(
            launcher.start({launcher_binary(), "--port-base", std::to_string(agent.port_base()), "--token",
                            agent.token(), "--width", "640", "--height", "360", "--duration", "60"},
                           {}, agent.dir().file("l.out"), agent.dir().file("l.err")));
        ASSERT_TRUE(agent.wait_for_log("Streaming: ", 60s));
        ASSERT_TRUE(agent.wait_for_log("UdpSender: hole-punch probe received", 30s));
        std::this_thread::sleep_for(500ms);  // a stream, not its first frame
    }

    // The same desktop, but its X server is stopped before the launcher connects: the session's
    // set-up meets a server that does not answer. Returns once the capture is waiting for it.
    void start_session_on_stopped_server(DesktopSession& session, const std::string& mode,
                                         const std::vector<std::string>& env, const std::string& duration) {
        auto& [agent, xvfb, launcher, checked] = session;
        if (agent.port_base() == 0) GTEST_SKIP() << "no free loopback port range";
        if (!xvfb.start(640, 360, 24, true)) GTEST_SKIP() << "cannot start Xvfb: " << xvfb.error();
        ASSERT_TRUE(test::paint_root(xvfb.display(), {{0, 0, 320, 360, 0x20, 0x80, 0xc0}}));
        ASSERT_TRUE(
            agent.start({"--capture", mode, "--display", xvfb.display(), "--reconnect-grace", "0"}, env));
        ASSERT_EQ(::kill(xvfb.pid(), SIGSTOP), 0);
        ASSERT_TRUE(launcher.start(
            {launcher_binary(), "--port-base", std::to_string(agent.port_base()), "--token", agent.token(),
             "--width", "640", "--height", "360", "--duration", duration, "--end-session"},
            {}, agent.dir().file("l.out"), agent.dir().file("l.err")));
        ASSERT_TRUE(agent.wait_for_log("X11Capture: the X server of display " + xvfb.display().substr(1) +
                                           " has not answered for 200 ms",
                                       60s))
            << agent.log();
    }
};

// FFmpeg's probe reads what the launcher received: the matrix, range, primaries and transfer
// of the converter's samples, at the even size below an odd request.
TEST_F(DesktopE2E, WhatTheAgentSendsSignalsItsColoursAtEvenSizes) {
    if (!test::program_exists("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    struct Case {
        const char* codec;
        const char* width;
        const char* height;
        int want_width, want_height;
        const char* streaming;
    } const kCases[] = {
        {"h264", "1281", "721", 1280, 720, "Streaming: H.264 1280x720@60fps"},
        {"hevc", "641", "361", 640, 360, "Streaming: HEVC 640x360@60fps"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.codec);
        Agent agent;
        if (agent.port_base() == 0) GTEST_SKIP() << "no free loopback port range";
        SanitizerCheck checked{agent};
        // libx265 3.5 leaks its frame filters however cleanly it is closed; not ours to report.
        const std::string suppressions = agent.dir().file("lsan.supp");
        { std::ofstream(suppressions) << "leak:libx265.so\n"; }
        ASSERT_TRUE(agent.start({"--capture", "synthetic", "--reconnect-grace", "0"},
                                {"LSAN_OPTIONS=suppressions=" + suppressions}));
        const std::string dump = agent.dir().file("stream.bin");
        LauncherRun run = run_launcher(agent,
                                       {"--codec", c.codec, "--width", c.width, "--height", c.height,
                                        "--duration", "1.5", "--end-session", "--dump", dump},
                                       90s);
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        ASSERT_TRUE(agent.wait_for_log("Standalone session ended: client_end_session", 30s));
        EXPECT_EQ(agent.count_in_log(c.streaming), 1);
        EXPECT_EQ(agent.count_in_log("[ERROR]"), 0);

        test::ChildProcess probe;
        const std::string out = agent.dir().file("probe.json");
        ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-f", c.codec, "-show_entries",
                                 "stream=width,height,color_space,color_range,color_primaries,color_transfer",
                                 "-of", "json", dump},
                                {}, out));
        ASSERT_EQ(probe.wait_exit(30s), 0);
        auto probed = nlohmann::json::parse(test::read_file(out), nullptr, false);
        ASSERT_TRUE(probed.is_object()) << test::read_file(out);
        const auto stream = probed["streams"][0];
        EXPECT_EQ(stream.value("width", 0), c.want_width);
        EXPECT_EQ(stream.value("height", 0), c.want_height);
        EXPECT_EQ(stream.value("color_space", ""), "smpte170m");
        EXPECT_EQ(stream.value("color_range", ""), "tv");
        EXPECT_EQ(stream.value("color_primaries", ""), "bt709");
        EXPECT_EQ(stream.value("color_transfer", ""), "iec61966-2-1");
    }
}

// A dead X server ends the session soon, with a reason, instead of re-sending the last picture
// for ever; and it costs the log a line or two, not one a frame.
TEST_F(DesktopE2E, XServerKilledDuringASessionEndsItWithCaptureFailed) {
    DesktopSession session;
    start_desktop_session(session);
    if (IsSkipped() || HasFatalFailure()) return;
    auto& [agent, xvfb, launcher, checked] = session;
    const int errors_before = agent.count_in_log("[ERROR]");
    const int64_t killed_at = local_time_of_day_us();
    xvfb.kill_now();
    ASSERT_TRUE(agent.wait_for_log("Session end (capture_failed)", 30s)) << agent.log();
    const auto ended = line_times_us(agent.log(), "Session end (capture_failed)");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_LT(time_of_day_diff_us(killed_at, ended[0]), 3'000'000);
    EXPECT_LE(agent.count_in_log("[ERROR]") - errors_before, 3);
    EXPECT_TRUE(agent.wait_for_log("Listening for next launcher...", 30s));
}

// With the X server stopped, the capture waits for it no longer than its deadline, so a stop
// signal ends the agent (or a panic the session) within a second.
TEST_F(DesktopE2E, StoppedXServerDoesNotHoldTheStop) {
    for (const auto& c : kStops) {
        SCOPED_TRACE(c.name);
        DesktopSession session;
        start_desktop_session(session);
        if (IsSkipped() || HasFatalFailure()) return;
        auto& [agent, xvfb, launcher, checked] = session;
        ::kill(xvfb.pid(), SIGSTOP);
        Resume resume{xvfb.pid()};
        ASSERT_TRUE(agent.wait_for_log("X11Capture: the X server has not answered for", 10s)) << agent.log();
        const auto sent = Clock::now();
        const int64_t sent_at = local_time_of_day_us();
        agent.signal(c.sig);
        if (c.agent_exits) {
            EXPECT_EQ(agent.wait_exit(30s), 0);
            EXPECT_LT(ms_since(sent), 1000) << "the agent took that long to exit";
        } else {
            // A panic ends the session, its teardown included, and the agent waits for the next.
            const std::string ended = std::string("Standalone session ended: ") + c.reason;
            ASSERT_TRUE(agent.wait_for_log(ended, 30s)) << agent.log();
            const auto torn_down = line_times_us(agent.log(), ended);
            ASSERT_EQ(torn_down.size(), 1u);
            EXPECT_LT(time_of_day_diff_us(sent_at, torn_down[0]), 1'000'000);
        }
        const auto ended = line_times_us(agent.log(), std::string("Session end (") + c.reason + ")");
        ASSERT_EQ(ended.size(), 1u) << agent.log();
        EXPECT_LT(time_of_day_diff_us(sent_at, ended[0]), 1'000'000);
    }
}

// An X server already stopped when the session is set up: its capture's wait for the server
// ends with a stop signal (the agent exits within a second) or a panic (the session ends
// within a second and the agent waits for the next launcher).
TEST_F(DesktopE2E, XServerStoppedBeforeTheSessionDoesNotHoldTheStop) {
    for (const auto& c : kStops) {
        SCOPED_TRACE(c.name);
        DesktopSession session;
        start_session_on_stopped_server(session, "x11", {}, "60");
        if (IsSkipped() || HasFatalFailure()) return;
        auto& [agent, xvfb, launcher, checked] = session;
        Resume resume{xvfb.pid()};
        const auto sent = Clock::now();
        const int64_t sent_at = local_time_of_day_us();
        agent.signal(c.sig);
        const std::string ended = std::string("Standalone session ended: ") + c.reason;
        if (c.agent_exits) {
            EXPECT_EQ(agent.wait_exit(30s), 0);
            EXPECT_LT(ms_since(sent), 1000) << "the agent took that long to exit";
        } else {
            ASSERT_TRUE(agent.wait_for_log(ended, 30s)) << agent.log();
            EXPECT_TRUE(agent.wait_for_log("Listening for next launcher...", 30s)) << agent.log();
        }
        const auto torn_down = line_times_us(agent.log(), ended);
        ASSERT_EQ(torn_down.size(), 1u) << agent.log();
        EXPECT_LT(time_of_day_diff_us(sent_at, torn_down[0]), 1'000'000);
        // A stop, not a capture fault: no alert line, no fallback, nothing streamed.
        EXPECT_EQ(agent.count_in_log("Session: capture init failed"), 0);
        EXPECT_EQ(agent.count_in_log("falling back"), 0);
        EXPECT_EQ(agent.count_in_log("Streaming: "), 0);
    }
}

// The session driver's capture rules on a server that was stopped at set-up: one that runs
// again within the set-up deadline is merely slow and is streamed; a hung one fails the X11
// capture after the deadline, which ends an "x11" session and makes an "auto" one fall back to
// the test pattern.
TEST_F(DesktopE2E, XServerStoppedAtSetUpIsWaitedForThenGivenUpByTheCaptureRules) {
    struct Case {
        const char* name;
        const char* mode;
        int resume_after_ms;  // -1: stays stopped
        const char* backend;  // nullptr: none
        const char* ended;
    } const kCases[] = {
        {"slow, x11", "x11", 500, "x11", "Standalone session ended: client_end_session"},
        {"hung, x11", "x11", -1, nullptr, "Standalone session ended: capture_failed"},
        {"hung, auto", "auto", -1, "synthetic", "Standalone session ended: client_end_session"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DesktopSession session;
        start_session_on_stopped_server(session, c.mode, {"XDG_SESSION_TYPE=x11"}, "3");
        if (IsSkipped() || HasFatalFailure()) return;
        auto& [agent, xvfb, launcher, checked] = session;
        Resume resume{xvfb.pid()};
        if (c.resume_after_ms >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.resume_after_ms));
            ::kill(xvfb.pid(), SIGCONT);
        }
        ASSERT_TRUE(agent.wait_for_log(c.ended, 60s)) << agent.log();
        const std::string giving_up = "[ERROR] X11Capture: the X server of display '" + xvfb.display() +
                                      "' has not answered a connection for 2000 ms";
        EXPECT_EQ(agent.count_in_log(giving_up), c.resume_after_ms < 0 ? 1 : 0) << agent.log();
        if (c.backend) {
            EXPECT_EQ(agent.count_in_log(std::string("Session: capture backend = ") + c.backend), 1)
                << agent.log();
            EXPECT_EQ(agent.count_in_log("Streaming: "), 1);
        } else {
            EXPECT_EQ(agent.count_in_log("Session: capture init failed (x11)"), 1) << agent.log();
            EXPECT_EQ(agent.count_in_log("Streaming: "), 0);
        }
        EXPECT_EQ(agent.count_in_log("Session: automatic capture unavailable — falling back to synthetic"),
                  std::string(c.mode) == "auto" ? 1 : 0);
    }
}

}  // namespace
}  // namespace qv::e2e
