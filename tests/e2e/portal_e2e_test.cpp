// The agent binary with --capture portal, as a Wayland desktop runs it: the agent, Debian's
// portal frontend and its permission store, a private session bus, a real PipeWire daemon with a
// live video source, all as one ordinary user, and a screen-cast backend of our own behind the
// frontend. The reference launcher decodes what it gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <thread>

#include "tests/capture/portal_peers.h"
#include "tests/capture/xvfb_server.h"
#include "tests/e2e/agent_harness.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

class PortalE2E : public testing::Test {
protected:
    void SetUp() override {
        std::string missing = missing_binaries();
        if (!missing.empty()) GTEST_SKIP() << "needs the built binaries: " << missing;
        if (std::string why = test::RealPortal::unavailable(); !why.empty()) GTEST_SKIP() << why;
        std::string why;
        auto user = test::unprivileged_user(why);
        if (!user) GTEST_SKIP() << why;
        user_ = *user;
        if (!bus_.start(user_)) GTEST_SKIP() << bus_.error();
        if (!daemon_.start(bus_, true, user_)) GTEST_SKIP() << daemon_.error();
    }

    // The desktop's portal, with a backend that answers as `behaviour` says.
    void start_portal(const test::BackendBehaviour& behaviour = {}) {
        ASSERT_TRUE(portal_.start(bus_, daemon_, behaviour, user_)) << portal_.error();
    }
    // A compositor makes a new stream node for every cast; the next Start hands this one out.
    void start_source(test::VideoSource& source, const test::VideoSourceSetup& setup) {
        ASSERT_TRUE(source.start(daemon_, setup, user_)) << source.error();
        ASSERT_TRUE(portal_.set_node(source.node_id()));
    }

    // The agent's environment: our bus, a config directory of its own, no desktop.
    std::vector<std::string> agent_env(Agent& agent, const std::string& display = "") {
        const std::string config = agent.dir().file("config");
        ::mkdir(config.c_str(), 0700);
        return {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "XDG_CONFIG_HOME=" + config,
                "HOME=" + agent.dir().path(), "DISPLAY=" + display, "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE="};
    }
    // The agent as the desktop's user, as the user service starts it.
    bool start_agent(Agent& agent, const std::string& display = "") {
        std::vector<std::string> env = agent_env(agent, display);
        return user_.give(agent.dir().path()) &&
               agent.start_in(user_.prefix, {"--capture", "portal", "--reconnect-grace", "0"}, env);
    }
    std::string failure_context(Agent& agent) {
        return "---- frontend ----\n" + portal_.frontend_log() + "---- agent ----\n" + agent.log();
    }

    test::RunAs user_;
    test::SessionBus bus_;
    test::PipeWireDaemon daemon_;
    test::RealPortal portal_;
};

struct SanitizerCheck {
    Agent& agent;
    ~SanitizerCheck() {
        EXPECT_EQ(agent.stop_and_collect_findings(), "");
        if (testing::Test::HasFailure()) std::cerr << "---- agent log ----\n" << agent.log() << "----\n";
    }
};

// How many of the seven full-intensity bars of the "smpte" picture the frame shows in its upper
// part, blue/green/red: white, yellow, cyan, green, magenta, red, blue.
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

TEST_F(PortalE2E, StreamsThroughTheRealFrontendAndTheNextSessionNeedsNoDialog) {
    start_portal();
    Agent agent;
    SanitizerCheck checked{agent};
    ASSERT_TRUE(start_agent(agent));
    const std::string token_file = agent.dir().file("config/quovia/portal_restore_token");
    std::string first_token;
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE("session " + std::to_string(session + 1));
        test::VideoSource source;
        // RGBx from the compositor: the player still sees the right colours.
        start_source(source, {.format = "RGBx", .width = kWidth, .height = kHeight, .pattern = "smpte"});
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
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text << failure_context(agent);
        EXPECT_GT(run.summary.value("frames_decoded", 0), 10);
        std::vector<uint8_t> bgr;
        ASSERT_TRUE(read_png_bgr(png, agent.dir().path(), kWidth, kHeight, bgr)) << "cannot read " << png;
        EXPECT_EQ(smpte_bars_seen(bgr), 7) << "the picture is not the source's colour bars";
        ASSERT_TRUE(agent.wait_for_log("Standalone session ended: client_end_session", 30s, session + 1))
            << "the video source said: " << source.log();
        // The session streamed the node this session's cast was given.
        const std::string streaming = "PortalCapture: streaming 640x360 (node=";
        EXPECT_EQ(agent.count_in_log(streaming), session + 1);
        const std::string log = agent.log();
        const size_t last = log.rfind(streaming);
        ASSERT_NE(last, std::string::npos);
        EXPECT_EQ(log.substr(last + streaming.size(), log.find(')', last) - last - streaming.size()),
                  std::to_string(source.node_id()));

        // What the desktop's backend was asked, through the frontend: a host app (no app id, which
        // the frontend gives only after reading the agent's /proc entry), one monitor, the cursor
        // drawn in, a permission that persists.
        const auto creates = portal_.calls_of("CreateSession");
        const auto selects = portal_.calls_of("SelectSources");
        const auto starts = portal_.calls_of("Start");
        ASSERT_EQ(creates.size(), size_t(session + 1)) << failure_context(agent);
        ASSERT_EQ(selects.size(), size_t(session + 1));
        ASSERT_EQ(starts.size(), size_t(session + 1));
        const json& select = selects.back();
        EXPECT_EQ(select["app_id"], "");
        EXPECT_EQ(select["options"]["types"], json::array({"u", 1}));
        EXPECT_EQ(select["options"]["multiple"], json::array({"b", false}));
        EXPECT_EQ(select["options"]["cursor_mode"], json::array({"u", 2}));
        EXPECT_EQ(select["options"]["persist_mode"], json::array({"u", 2}));
        EXPECT_EQ(starts.back()["parent_window"], "");
        EXPECT_EQ(starts.back()["session"], select["session"]);
        // The first cast asked the user; the frontend kept what the backend gave in its permission
        // store behind a token of its own, the agent kept that token, and with it the second cast
        // came back to the backend as its own restore data: no dialog.
        EXPECT_EQ(starts.back()["dialog"], session == 0);
        EXPECT_EQ(select["options"].contains("restore_data"), session == 1) << select.dump();
        const std::string token = test::read_file(token_file);
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
            << "not the frontend's token: '" << token << "'";
        if (session == 0) first_token = token;
        struct stat st {};
        ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The agent's D-Bus connection ends with the session, and the frontend closes the cast
        // with it: the desktop stops showing that it is shared.
        EXPECT_TRUE(test::wait_until([&] { return portal_.calls_of("Close").size() == size_t(session + 1); },
                                     test::scheduling_slack(5000ms)))
            << failure_context(agent);
        EXPECT_EQ(portal_.calls_of("Close").back()["session"], select["session"]);
    }
    EXPECT_EQ(agent.count_in_log("Session: capture backend = portal"), 2);
    EXPECT_EQ(agent.count_in_log("PortalCapture: first run on this machine"), 1);
    EXPECT_EQ(agent.count_in_log("PortalCapture: using saved restore token"), 1);
    ASSERT_FALSE(first_token.empty());
    EXPECT_EQ(agent.log().find(first_token), std::string::npos) << "the restore token was logged";
    EXPECT_EQ(test::read_file(agent.dir().file("agent.err")).find(first_token), std::string::npos);
}

// The portal as a non-dumpable agent met it: the frontend could not open its /proc entry and
// refused every call. A process flag that does that again fails here, not on an owner's desktop.
TEST_F(PortalE2E, TheFrontendCanCheckTheAgentAsItsOwnUser) {
    start_portal();
    test::VideoSource source;
    start_source(source, {.width = kWidth, .height = kHeight});
    Agent agent;
    SanitizerCheck checked{agent};
    ASSERT_TRUE(start_agent(agent));
    test::ChildProcess launcher;
    ASSERT_TRUE(launcher.start(launcher_command(agent, {"--duration", "60", "--media-timeout", "60"}), {},
                               agent.dir().file("l.out"), agent.dir().file("l.err")));
    ASSERT_TRUE(agent.wait_for_log("PortalCapture: streaming", 120s)) << failure_context(agent);
    const std::string root_link = "/proc/" + std::to_string(agent.pid()) + "/root";
    struct stat st {};
    ASSERT_EQ(::lstat(root_link.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user_.prefix.empty() ? ::getuid() : user_.uid) << root_link << " is not the user's";
    EXPECT_EQ(agent.count_in_log("Unable to open /proc"), 0);
    EXPECT_EQ(agent.count_in_log("AccessDenied"), 0);
    launcher.stop();
}

TEST_F(PortalE2E, ARefusedOrFailedCastFallsBackToX11ThenToTheTestPattern) {
    struct Case {
        const char* name;
        test::BackendBehaviour behaviour;
        bool with_x;
        const char* backend;
        const char* why;
    } const kCases[] = {
        {"the dialog declined, an X server", {.deny = {"Start"}}, true, "x11",
         "PortalCapture: screen sharing was refused at the PC"},
        {"the dialog declined, no X server either", {.deny = {"Start"}}, false, "synthetic",
         "PortalCapture: screen sharing was refused at the PC"},
        {"the compositor failed the cast, an X server", {.fail = {"Start"}}, true, "x11",
         "PortalCapture: the desktop could not start the screen cast: see its portal's log"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::XvfbServer x;
        if (c.with_x) {
            if (!x.start(kWidth, kHeight, 24, true)) GTEST_SKIP() << x.error();
            ASSERT_TRUE(test::paint_root(x.display(),
                                         {{0, 0, unsigned(kWidth), unsigned(kHeight), 0xff, 0x80, 0x00}}));
        }
        test::RealPortal portal;
        ASSERT_TRUE(portal.start(bus_, daemon_, c.behaviour, user_)) << portal.error();
        Agent agent;
        SanitizerCheck checked{agent};
        ASSERT_TRUE(start_agent(agent, c.with_x ? x.display() : ""));
        const std::string png = agent.dir().file("frame.png");
        LauncherRun run =
            run_launcher(agent,
                         {"--width", std::to_string(kWidth), "--height", std::to_string(kHeight),
                          "--duration", "1.5", "--media-timeout", "60", "--end-session", "--png", png},
                         120s);
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        EXPECT_GT(run.summary.value("frames_decoded", 0), 0);
        ASSERT_EQ(portal.calls_of("Start").size(), 1u) << "the frontend did not forward Start\n"
                                                         << portal.frontend_log() << agent.log();
        EXPECT_EQ(agent.count_in_log("PortalCapture: portal refused "), 1);
        EXPECT_EQ(agent.count_in_log(c.why), 1) << agent.log();
        EXPECT_EQ(agent.count_in_log("PortalCapture: screen sharing was not approved in time."), 0);
        EXPECT_EQ(agent.count_in_log("Session: portal capture failed — falling back to X11"), 1);
        EXPECT_EQ(agent.count_in_log(std::string("Session: capture backend = ") + c.backend), 1);
        EXPECT_EQ(agent.count_in_log("Session: automatic capture unavailable — falling back to synthetic"),
                  c.with_x ? 0 : 1);
        EXPECT_EQ(test::read_file(agent.dir().file("config/quovia/portal_restore_token")), "")
            << "a refused cast left a permission behind";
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
    start_portal();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        SanitizerCheck checked{agent};
        ASSERT_TRUE(start_agent(agent));
        test::VideoSource source;
        start_source(source, {.width = kWidth, .height = kHeight, .pattern = "ball"});
        test::ChildProcess launcher;
        ASSERT_TRUE(launcher.start(launcher_command(agent, {"--width", std::to_string(kWidth), "--height",
                                                            std::to_string(kHeight), "--fps", "30", "--duration",
                                                            "60", "--media-timeout", "60"}),
                                   {}, agent.dir().file("l.out"), agent.dir().file("l.err")));
        ASSERT_TRUE(agent.wait_for_log("Streaming: H.264", 120s)) << failure_context(agent);
        std::this_thread::sleep_for(1s);  // frames flowing
        // The end as the desktop made it: the producer gone (stop() has reaped it), or the moment
        // the backend sent its Closed (on the log's clock, the local time of day), which the
        // frontend forwards to the agent.
        int64_t ended_at = 0;
        if (c.close_session) {
            const size_t closed_before = portal_.calls_of("Closed").size();
            ASSERT_TRUE(portal_.close_sessions());
            ASSERT_TRUE(test::wait_until([&] { return portal_.calls_of("Closed").size() > closed_before; },
                                         test::scheduling_slack(5000ms), 16ms));
            ended_at = portal_.calls_of("Closed").back().value("time_of_day_us", int64_t(0));
        } else {
            source.stop();
            ended_at = local_time_of_day_us();
        }
        ASSERT_TRUE(agent.wait_for_log("Standalone session ended: capture_failed", 30s)) << failure_context(agent);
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
    start_portal({.silent = {"Start"}});
    Agent agent;
    SanitizerCheck checked{agent};
    ASSERT_TRUE(start_agent(agent));
    test::ChildProcess launcher;
    ASSERT_TRUE(launcher.start(launcher_command(agent, {"--duration", "30", "--handshake-timeout", "120"}), {},
                               agent.dir().file("l.out"), agent.dir().file("l.err")));
    ASSERT_TRUE(test::wait_until([&] { return !portal_.calls_of("Start").empty(); }, 60s)) << failure_context(agent);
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

// --doctor --portal as the owner runs it at the PC, through the same frontend: the deliberate
// dialog stores the permission, and a later --doctor gets a picture without one.
TEST_F(PortalE2E, TheDoctorAsksOnceThenSeesThePictureWithoutADialog) {
    start_portal();
    test::VideoSource source;
    start_source(source, {.width = 320, .height = 240});
    Agent agent;  // only its private directories: the doctor is run by hand below
    std::vector<std::string> env = agent_env(agent);
    env.push_back("XDG_SESSION_TYPE=wayland");
    env.push_back("XDG_RUNTIME_DIR=" + agent.runtime_dir());
    env.push_back("QV_LANG=en");
    ASSERT_TRUE(user_.give(agent.dir().path()));
    auto doctor = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = user_.prefix;
        argv.insert(argv.end(), {agent_binary(), "--doctor", "--json", "--no-input", "--port-base",
                                 std::to_string(agent.port_base())});
        argv.insert(argv.end(), extra.begin(), extra.end());
        test::ChildProcess process;
        const std::string out = agent.dir().file("doctor.out");
        ::unlink(out.c_str());
        EXPECT_TRUE(process.start(argv, env, out, agent.dir().file("doctor.err")));
        EXPECT_NE(process.wait_exit(test::scheduling_slack(60s)), -1) << "the doctor did not end";
        const json report = json::parse(test::read_file(out), nullptr, false);
        for (const auto& check : report.value("checks", json::array()))
            if (check.value("check", "") == "capture") return check;
        ADD_FAILURE() << "no capture check in: " << test::read_file(out) << test::read_file(agent.dir().file("doctor.err"));
        return json();
    };
    const json asked = doctor({"--portal"});
    EXPECT_EQ(asked["verdict"], "ok") << asked.dump() << "\n" << portal_.frontend_log();
    EXPECT_EQ(asked["facts"]["backend"], "portal");
    EXPECT_EQ(asked["facts"]["width"], 320);
    EXPECT_EQ(asked["facts"]["height"], 240);
    ASSERT_EQ(portal_.calls_of("Start").size(), 1u);
    EXPECT_EQ(portal_.calls_of("Start")[0]["dialog"], true);

    const json later = doctor({});
    EXPECT_EQ(later["verdict"], "ok") << later.dump();
    ASSERT_EQ(portal_.calls_of("Start").size(), 2u);
    EXPECT_EQ(portal_.calls_of("Start")[1]["dialog"], false) << "the saved permission did not come back";
}

}  // namespace
}  // namespace qv::e2e
