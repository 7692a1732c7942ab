// The agent binary with --capture portal: a private session bus with the portal stand-in, a real
// PipeWire daemon with a live video source, and the reference launcher decoding what it gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "tests/capture/portal_peers.h"
#include "tests/capture/xvfb_server.h"
#include "tests/e2e/agent_harness.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

class PortalE2E : public testing::Test {
protected:
    void SetUp() override {
        std::string missing = missing_binaries();
        if (!missing.empty()) GTEST_SKIP() << "needs the built binaries: " << missing;
        if (!bus_.start()) GTEST_SKIP() << bus_.error();
        if (!daemon_.start(bus_)) GTEST_SKIP() << daemon_.error();
    }

    // The agent's environment: our bus, a config directory of its own, no desktop.
    std::vector<std::string> agent_env(Agent& agent, const std::string& display = "") {
        const std::string config = agent.dir().file("config");
        ::mkdir(config.c_str(), 0700);
        return {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "XDG_CONFIG_HOME=" + config,
                "DISPLAY=" + display, "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE="};
    }

    test::SessionBus bus_;
    test::PipeWireDaemon daemon_;
};

struct SanitizerCheck {
    Agent& agent;
    ~SanitizerCheck() {
        EXPECT_EQ(agent.stop_and_collect_findings(), "");
        if (testing::Test::HasFailure()) std::cerr << "---- agent log ----\n" << agent.log() << "----\n";
    }
};

// How many of the seven full-intensity bars of videotestsrc's "smpte" pattern the picture shows
// in its upper part, blue/green/red: white, yellow, cyan, green, magenta, red, blue.
int smpte_bars_seen(const std::vector<uint8_t>& bgr) {
    static const int kBars[7][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                    {255, 0, 255},   {0, 0, 255},   {255, 0, 0}};
    int seen = 0;
    for (int bar = 0; bar < 7; ++bar) {
        bool all = true;
        for (int y : {40, 120, 200}) {
            const int x = bar * kWidth / 7 + kWidth / 14;
            const uint8_t* px = &bgr[(size_t(y) * kWidth + x) * 3];
            for (int c = 0; c < 3; ++c) all = all && std::abs(int(px[c]) - kBars[bar][c]) <= 40;
        }
        seen += all;
    }
    return seen;
}

TEST_F(PortalE2E, StreamsThePipeWireSourceAndTheNextSessionNeedsNoDialog) {
    Agent agent;
    SanitizerCheck checked{agent};
    ASSERT_TRUE(agent.start({"--capture", "portal", "--reconnect-grace", "0"}, agent_env(agent)));
    const std::string token_file = agent.dir().file("config/quovia/portal_restore_token");
    const char* kTokens[] = {"tok-e2e-71", "tok-e2e-72"};
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE("session " + std::to_string(session + 1));
        // A compositor makes a new stream node for every screen-cast session.
        test::VideoSource source;
        // RGBx from the compositor: the player still sees the right colours.
        ASSERT_TRUE(
            source.start(daemon_, {.format = "RGBx", .width = kWidth, .height = kHeight, .pattern = "smpte"}))
            << source.error();
        test::PortalStandIn portal;
        ASSERT_TRUE(portal.start(bus_, daemon_.socket_path(),
                                 {.node_id = source.node_id(), .restore_token = kTokens[session]}))
            << portal.error();
        const std::string png = agent.dir().file("frame" + std::to_string(session) + ".png");
        // The portal, PipeWire's link and the first frame come before the first datagram: on a
        // loaded sanitizer build that can take longer than the launcher's default media wait. A
        // sanitizer also slows the whole pipeline, so the same number of frames takes longer.
        const auto streaming_s = test::scheduling_slack(2000ms).count() / 1000;
        LauncherRun run = run_launcher(agent,
                                       {"--width", std::to_string(kWidth), "--height", std::to_string(kHeight),
                                        "--fps", "30", "--duration", std::to_string(streaming_s), "--media-timeout",
                                        "60", "--end-session", "--png", png},
                                       120s);
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        EXPECT_GT(run.summary.value("frames_decoded", 0), 10);
        std::vector<uint8_t> bgr;
        ASSERT_TRUE(read_png_bgr(png, agent.dir().path(), kWidth, kHeight, bgr)) << "cannot read " << png;
        EXPECT_EQ(smpte_bars_seen(bgr), 7) << "the picture is not the source's colour bars";
        ASSERT_TRUE(agent.wait_for_log("Standalone session ended: client_end_session", 30s, session + 1))
            << "the video source said: " << source.log();
        // The session streamed the node this session's portal granted.
        const std::string streaming = "PortalCapture: streaming 640x360 (node=";
        EXPECT_EQ(agent.count_in_log(streaming), session + 1);
        const std::string log = agent.log();
        const size_t last = log.rfind(streaming);
        ASSERT_NE(last, std::string::npos);
        EXPECT_EQ(log.substr(last + streaming.size(), log.find(')', last) - last - streaming.size()),
                  std::to_string(source.node_id()));

        // One approval: the first session stored the permission, the second sent it back.
        const auto select = portal.calls_of("SelectSources");
        ASSERT_EQ(select.size(), 1u);
        if (session == 0)
            EXPECT_FALSE(select[0]["options"].contains("restore_token"));
        else
            EXPECT_EQ(select[0]["options"]["restore_token"], nlohmann::json::array({"s", kTokens[0]}));
        EXPECT_EQ(test::read_file(token_file), kTokens[session]);
        struct stat st {};
        ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(agent.count_in_log("Session: capture backend = portal"), 2);
    EXPECT_EQ(agent.count_in_log("PortalCapture: first run on this machine"), 1);
    EXPECT_EQ(agent.count_in_log("PortalCapture: using saved restore token"), 1);
    EXPECT_EQ(agent.log().find("tok-e2e"), std::string::npos) << "the restore token was logged";
    EXPECT_EQ(test::read_file(agent.dir().file("agent.err")).find("tok-e2e"), std::string::npos);
}

TEST_F(PortalE2E, ARefusedPortalFallsBackToX11ThenToTheTestPattern) {
    struct Case {
        const char* name;
        bool with_x;
        const char* backend;
        bool synthetic_warning;
    } const kCases[] = {
        {"an X server", true, "x11", false},
        {"no X server either", false, "synthetic", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::XvfbServer x;
        if (c.with_x) {
            if (!x.start(kWidth, kHeight, 24, true)) GTEST_SKIP() << x.error();
            ASSERT_TRUE(test::paint_root(x.display(),
                                         {{0, 0, unsigned(kWidth), unsigned(kHeight), 0xff, 0x80, 0x00}}));
        }
        test::PortalStandIn portal;
        ASSERT_TRUE(portal.start(bus_, daemon_.socket_path(), {.node_id = 1, .deny = {"Start"}}))
            << portal.error();
        Agent agent;
        SanitizerCheck checked{agent};
        ASSERT_TRUE(agent.start({"--capture", "portal", "--reconnect-grace", "0"},
                                agent_env(agent, c.with_x ? x.display() : "")));
        const std::string png = agent.dir().file("frame.png");
        LauncherRun run =
            run_launcher(agent,
                         {"--width", std::to_string(kWidth), "--height", std::to_string(kHeight),
                          "--duration", "1.5", "--media-timeout", "60", "--end-session", "--png", png},
                         120s);
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        EXPECT_GT(run.summary.value("frames_decoded", 0), 0);
        EXPECT_EQ(agent.count_in_log("PortalCapture: portal refused "), 1);
        // Declined, not left unanswered: the owner reads which it was.
        EXPECT_EQ(agent.count_in_log("PortalCapture: screen sharing was refused at the PC"), 1);
        EXPECT_EQ(agent.count_in_log("PortalCapture: screen sharing was not approved in time."), 0);
        EXPECT_EQ(agent.count_in_log("Session: portal capture failed — falling back to X11"), 1);
        EXPECT_EQ(agent.count_in_log(std::string("Session: capture backend = ") + c.backend), 1);
        EXPECT_EQ(agent.count_in_log("Session: automatic capture unavailable — falling back to synthetic"),
                  c.synthetic_warning ? 1 : 0);
        if (c.with_x) {
            std::vector<uint8_t> bgr;
            ASSERT_TRUE(read_png_bgr(png, agent.dir().path(), kWidth, kHeight, bgr));
            const uint8_t* px = &bgr[(size_t(kHeight / 2) * kWidth + kWidth / 2) * 3];
            EXPECT_NEAR(px[0], 0x00, 24);
            EXPECT_NEAR(px[1], 0x80, 24);
            EXPECT_NEAR(px[2], 0xff, 24);
        }
    }
}

// Mid-session, the cast ends: its node goes, or the desktop closes the portal session. The
// session ends with capture_failed within 2 s instead of streaming a frozen picture for ever.
TEST_F(PortalE2E, TheEndOfTheCastEndsTheSessionWithinTwoSeconds) {
    struct Case {
        const char* name;
        bool close_session;  // else the node is removed
        const char* cause;
    } const kCases[] = {
        {"the node is removed", false, "PortalCapture: the screen-cast node "},
        {"the portal session is closed", true,
         "PortalCapture: the desktop closed the screen-cast session — the screen capture is lost"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        SanitizerCheck checked{agent};
        ASSERT_TRUE(agent.start({"--capture", "portal", "--reconnect-grace", "0"}, agent_env(agent)));
        test::VideoSource source;
        ASSERT_TRUE(source.start(daemon_, {.width = kWidth, .height = kHeight, .pattern = "ball"}))
            << source.error();
        test::PortalStandIn portal;
        ASSERT_TRUE(portal.start(bus_, daemon_.socket_path(), {.node_id = source.node_id()})) << portal.error();
        test::ChildProcess launcher;
        ASSERT_TRUE(launcher.start({launcher_binary(), "--port-base", std::to_string(agent.port_base()),
                                    "--token", agent.token(), "--width", std::to_string(kWidth), "--height",
                                    std::to_string(kHeight), "--fps", "30", "--duration", "60",
                                    "--media-timeout", "60"},
                                   {}, agent.dir().file("l.out"), agent.dir().file("l.err")));
        ASSERT_TRUE(agent.wait_for_log("Streaming: H.264", 120s)) << agent.log();
        std::this_thread::sleep_for(1s);  // frames flowing
        // The end as the desktop made it: the producer gone (stop() has reaped it), or the moment
        // the portal sent its Closed (on the log's clock, the local time of day).
        int64_t ended_at = 0;
        if (c.close_session) {
            ASSERT_TRUE(portal.close_sessions());
            ASSERT_TRUE(test::wait_until([&] { return !portal.calls_of("Closed").empty(); },
                                         test::scheduling_slack(5000ms), 16ms));
            ended_at = portal.calls_of("Closed").back().value("time_of_day_us", int64_t(0));
        } else {
            source.stop();
            ended_at = local_time_of_day_us();
        }
        ASSERT_TRUE(agent.wait_for_log("Standalone session ended: capture_failed", 30s)) << agent.log();
        const auto cause = line_times_us(agent.log(), c.cause);
        const auto end = line_times_us(agent.log(), "Session end (capture_failed)");
        ASSERT_EQ(cause.size(), 1u) << agent.log();
        ASSERT_EQ(end.size(), 1u) << agent.log();
        const int64_t took_us = time_of_day_diff_us(ended_at, end[0]);
        std::cout << c.name << ": ERROR after " << time_of_day_diff_us(ended_at, cause[0]) / 1000
                  << " ms, session ended after " << took_us / 1000 << " ms\n";
        EXPECT_LT(took_us, 2'000'000);
        EXPECT_EQ(agent.count_in_log("Session: the capture source is gone — ending"), 1);
        EXPECT_TRUE(agent.wait_for_log("Listening for next launcher...", 10s)) << "the agent serves the next one";
        launcher.stop();
    }
}

TEST_F(PortalE2E, SigtermWhileTheDialogIsOpenEndsTheAgentAtOnce) {
    test::PortalStandIn portal;
    ASSERT_TRUE(portal.start(bus_, daemon_.socket_path(), {.node_id = 1, .silent = {"Start"}}))
        << portal.error();
    Agent agent;
    SanitizerCheck checked{agent};
    ASSERT_TRUE(agent.start({"--capture", "portal", "--reconnect-grace", "0"}, agent_env(agent)));
    test::ChildProcess launcher;
    ASSERT_TRUE(launcher.start({launcher_binary(), "--port-base", std::to_string(agent.port_base()),
                                "--token", agent.token(), "--duration", "30", "--handshake-timeout", "120"},
                               {}, agent.dir().file("l.out"), agent.dir().file("l.err")));
    ASSERT_TRUE(test::wait_until([&] { return !portal.calls_of("Start").empty(); }, 60s)) << agent.log();
    const int64_t sent_at = local_time_of_day_us();
    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.wait_for_log("Standalone session ended: shutdown", 30s)) << agent.log();
    // Within a poll slice of the portal wait, not at the end of the 45 s dialog timeout.
    auto noticed = line_times_us(agent.log(), "PortalCapture: stopped while waiting for the portal");
    ASSERT_EQ(noticed.size(), 1u) << agent.log();
    EXPECT_LT(time_of_day_diff_us(sent_at, noticed[0]), 1'000'000);
    EXPECT_EQ(agent.count_in_log("PortalCapture: no Response for"), 0);
    EXPECT_EQ(agent.wait_exit(30s), 0);
}

}  // namespace
}  // namespace qv::e2e
