// The agent binary streaming to the reference launcher over loopback, as a player sees it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "core/unique_fd.h"
#include "tests/e2e/agent_harness.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

// When it leaves scope: stops the agent and fails the test if the sanitizers reported anything.
struct SanitizerCheck {
    Agent& agent;
    ~SanitizerCheck() { EXPECT_EQ(agent.stop_and_collect_findings(), ""); }
};

class SessionE2E : public testing::Test {
protected:
    void SetUp() override {
        std::string missing = missing_binaries();
        if (!missing.empty()) GTEST_SKIP() << "needs the built binaries: " << missing;
        ASSERT_NE(agent_.port_base(), 0) << "no port lease";
    }
    void TearDown() override {
        if (IsSkipped()) return;
        EXPECT_EQ(agent_.stop_and_collect_findings(), "");
        if (HasFailure())
            std::cerr << "---- agent log ----\n" << agent_.log() << "---- end of agent log ----\n";
    }

    // The environment of a machine without any desktop.
    static std::vector<std::string> no_desktop() {
        return {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE="};
    }

    Agent agent_;
};

// The colour-bar value the synthetic pattern draws at (x, y), blue/green/red.
std::array<int, 3> bar_colour(int x, int y, int width, int height) {
    static const int kBars[8][3] = {{200, 200, 200}, {200, 200, 0}, {0, 200, 200}, {0, 200, 0},
                                    {200, 0, 200},   {200, 0, 0},   {0, 0, 200},   {25, 25, 25}};
    int bar = std::min(x / std::max(width / 8, 1), 7);
    int shade = 255 - (60 * y) / height;
    return {kBars[bar][0] * shade / 255, kBars[bar][1] * shade / 255, kBars[bar][2] * shade / 255};
}

TEST_F(SessionE2E, StreamsTheSyntheticPatternAndEndsOnRequest) {
    ASSERT_TRUE(agent_.start({"--capture", "synthetic", "--reconnect-grace", "0"}));
    std::string png = agent_.dir().file("frame.png");
    std::string dump = agent_.dir().file("stream.h264");
    LauncherRun run = run_launcher(agent_,
                                   {"--width", "1280", "--height", "720", "--fps", "60", "--bitrate", "6000",
                                    "--duration", "3", "--end-session", "--png", png, "--dump", dump},
                                   90s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(run.summary.is_object()) << run.stdout_text;
    const auto& s = run.summary;
    EXPECT_TRUE(s.value("first_frame_key", false));
    EXPECT_EQ(s.value("width", 0), 1280);
    EXPECT_EQ(s.value("height", 0), 720);
    EXPECT_EQ(s.value("packets_lost", -1), 0);
    EXPECT_EQ(s.value("frames_incomplete", -1), 0);

    ASSERT_TRUE(agent_.wait_for_log("Session end (client_end_session)", 30s));
    EXPECT_TRUE(agent_.count_in_log("Session: launcher requested end_session") == 1);
    EXPECT_TRUE(agent_.count_in_log("Streaming: H.264 1280x720@60fps 6000kbps → 127.0.0.1:") == 1);
    const std::string log = agent_.log();
    long long sent = frames_in_end_line(log, "client_end_session");
    long long received = s.value("frames_received", 0);
    // A stream, not a picture or two, even from a loaded sanitizer build (the rate is not the point).
    EXPECT_GE(sent, 15);
    // Without loss every complete access unit decodes.
    EXPECT_EQ(s.value("frames_decoded", 0), received);
    // The launcher stops listening when it sends end_session: what the agent sent from then until it
    // read the request and left the loop is lost on the way, nothing before.
    auto asked = line_times_us(log, "Session: launcher requested end_session");
    auto ended = line_times_us(log, "Session end (client_end_session)");
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_EQ(ended.size(), 1u);
    long long tail = 10 + 60 * time_of_day_diff_us(asked[0], ended[0]) / 1'000'000;
    EXPECT_LE(received, sent);
    EXPECT_GE(received, sent - tail) << "more than the tail of the stream went missing";

    // FFmpeg's own reader agrees with the launcher's decoder.
    test::ChildProcess probe;
    std::string probe_out = agent_.dir().file("probe.json");
    ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                             "stream=nb_read_frames,width,height", "-of", "json", dump},
                            {}, probe_out));
    ASSERT_EQ(probe.wait_exit(30s), 0);
    auto probed = nlohmann::json::parse(test::read_file(probe_out), nullptr, false);
    ASSERT_TRUE(probed.is_object());
    auto stream = probed["streams"][0];
    EXPECT_EQ(stream.value("width", 0), 1280);
    EXPECT_GE(std::atoll(stream.value("nb_read_frames", "0").c_str()), s.value("frames_decoded", 0) - 2);

    // The decoded picture shows the colour bars outside the moving box and the frame-number strip.
    std::vector<uint8_t> bgr;
    ASSERT_TRUE(read_png_bgr(png, agent_.dir().path(), 1280, 720, bgr)) << "cannot read " << png;
    int matching = 0, samples = 0;
    for (int y : {100, 250, 400, 550, 700}) {
        for (int bar = 0; bar < 8; ++bar) {
            int x = bar * 160 + 80;
            auto want = bar_colour(x, y, 1280, 720);
            const uint8_t* px = &bgr[(size_t(y) * 1280 + x) * 3];
            bool near = true;
            for (int c = 0; c < 3; ++c) near = near && std::abs(int(px[c]) - want[c]) <= 24;
            matching += near;
            ++samples;
        }
    }
    EXPECT_GE(matching, samples - 3) << "the picture does not show the colour bars";
}

TEST_F(SessionE2E, SignalsEndTheSession) {
    struct Case {
        const char* name;
        int sig;
        bool during_hold;
        const char* reason;
        bool agent_exits;
    } const kCases[] = {
        {"SIGTERM while streaming", SIGTERM, false, "shutdown", true},
        {"SIGTERM while holding for a reconnect", SIGTERM, true, "shutdown", true},
        {"panic while streaming", SIGUSR1, false, "merchant_panic", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        SanitizerCheck checked(agent);
        ASSERT_TRUE(agent.start({"--capture", "synthetic", "--reconnect-grace", "30"}));
        std::vector<std::string> launcher_args = {launcher_binary(),
                                                  "--port-base",
                                                  std::to_string(agent.port_base()),
                                                  "--token",
                                                  agent.token(),
                                                  "--width",
                                                  "640",
                                                  "--height",
                                                  "360",
                                                  "--duration",
                                                  "30"};
        const std::string frame_log = agent.dir().file("frames.log");
        launcher_args.insert(launcher_args.end(), {"--frame-log", frame_log});
        if (c.during_hold) launcher_args.insert(launcher_args.end(), {"--drop-after", "1"});
        test::ChildProcess launcher;
        ASSERT_TRUE(launcher.start(launcher_args, {}, agent.dir().file("l.out"), agent.dir().file("l.err")));
        ASSERT_TRUE(agent.wait_for_log("UdpSender: hole-punch probe received", 30s));
        ASSERT_TRUE(agent.wait_for_log("Streaming: ", 30s));
        // The signal lands after a frame reached the launcher, so the end line has frames to count.
        ASSERT_TRUE(test::wait_until([&] { return !test::read_file(frame_log).empty(); }, 30s));
        if (c.during_hold) {
            ASSERT_TRUE(agent.wait_for_log("Session: launcher lost — holding the session", 30s));
        }
        const int64_t sent_at = local_time_of_day_us();
        agent.signal(c.sig);
        // Generous: teardown joins threads, slow on a loaded sanitizer build.
        ASSERT_TRUE(agent.wait_for_log(std::string("Standalone session ended: ") + c.reason, 30s))
            << agent.log();
        // Noticed within a frame interval or a poll slice, not at the end of the 30 s grace or of the
        // launcher's 30 s stream: measured by the agent's own end line, before the teardown.
        auto noticed = line_times_us(agent.log(), std::string("Session end (") + c.reason + ")");
        ASSERT_EQ(noticed.size(), 1u);
        EXPECT_LT(time_of_day_diff_us(sent_at, noticed[0]), 2'000'000);
        EXPECT_GT(frames_in_end_line(agent.log(), c.reason), 0);
        if (c.agent_exits) {
            EXPECT_EQ(agent.wait_exit(30s), 0);
        } else {
            // A panic ends the session, not the agent.
            EXPECT_TRUE(agent.wait_for_log("Listening for next launcher...", 30s));
        }
    }
}

TEST_F(SessionE2E, LauncherDropEndsTheSession) {
    struct Case {
        const char* grace;
        const char* reason;
        const char* line;
    } const kCases[] = {
        {"0", "disconnect", nullptr},
        {"2", "disconnect_timeout", "Session: no reconnect within 2s — ending"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.reason);
        Agent agent;
        SanitizerCheck checked(agent);
        ASSERT_TRUE(agent.start({"--capture", "synthetic", "--reconnect-grace", c.grace}));
        LauncherRun run =
            run_launcher(agent, {"--width", "640", "--height", "360", "--drop-after", "1.5"}, 90s);
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        ASSERT_TRUE(agent.wait_for_log(std::string("Standalone session ended: ") + c.reason, 30s))
            << agent.log();
        EXPECT_GT(frames_in_end_line(agent.log(), c.reason), 0);
        if (c.line) {
            EXPECT_EQ(agent.count_in_log(c.line), 1);
        }
        EXPECT_EQ(agent.count_in_log("Session: launcher lost — holding the session"), c.line ? 1 : 0);
        // The agent goes back to listening for the next launcher.
        EXPECT_TRUE(agent.wait_for_log("Listening for next launcher...", 30s));
    }
}

TEST_F(SessionE2E, ReconnectWithinTheGraceResumesWithAKeyFrameUnderNewKeys) {
    ASSERT_TRUE(agent_.start({"--capture", "synthetic", "--reconnect-grace", "5"}));
    LauncherRun run = run_launcher(
        agent_,
        {"--width", "640", "--height", "360", "--duration", "4", "--reconnect-after", "1.5", "--end-session"},
        90s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(run.summary.is_object()) << run.stdout_text;
    EXPECT_EQ(run.summary.value("reconnects", 0), 1);
    EXPECT_GE(run.summary.value("keyframes_after_reconnect", 0), 1);
    ASSERT_TRUE(agent_.wait_for_log("Session end (client_end_session)", 30s));
    // Both halves of the stream reached the launcher: all but the frames in flight at the drop and
    // at the end.
    long long sent = frames_in_end_line(agent_.log(), "client_end_session");
    EXPECT_GE(sent, 15);
    EXPECT_GE(run.summary.value("frames_decoded", 0), sent * 8 / 10) << sent << " frames sent";
    EXPECT_EQ(agent_.count_in_log("Session: launcher lost — holding the session for up to 5s"), 1);
    EXPECT_EQ(agent_.count_in_log("Session: launcher reconnected — resuming with an IDR"), 1);
    // The new handshake gave the stream a new video key.
    EXPECT_EQ(agent_.count_in_log("Encryption: key set"), 2);
}

UniqueFd connect_control(uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// Silent connections, a garbage line and a wrong token, all before the player: none of them ends
// the agent's wait, and the player is served at once while the silent ones still hang on.
TEST_F(SessionE2E, BadPeersAreRefusedAndTheLauncherIsServedAtOnce) {
    ASSERT_TRUE(agent_.start({"--capture", "synthetic", "--reconnect-grace", "0"}));
    const uint16_t control = uint16_t(agent_.port_base() + 3);
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(connect_control(control));
        ASSERT_TRUE(silent.back().valid());
    }
    UniqueFd garbage = connect_control(control);
    ASSERT_TRUE(garbage.valid());
    const std::string line = "\x16\x03\x01 hello\n";
    ASSERT_EQ(send(garbage.get(), line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
    LauncherRun bad = run_launcher(agent_, {"--duration", "1"}, 30s, "not-the-token");
    EXPECT_EQ(bad.exit_code, 3) << bad.stderr_text;
    ASSERT_TRUE(agent_.wait_for_log("TcpControlServer: session token verification FAILED", 10s));
    EXPECT_EQ(agent_.count_in_log("TcpControlServer: JSON parse error"), 1);

    const int64_t launched = local_time_of_day_us();
    LauncherRun good = run_launcher(
        agent_, {"-v", "--width", "640", "--height", "360", "--duration", "1.5", "--end-session"}, 90s);
    EXPECT_EQ(good.exit_code, 0) << good.stderr_text;
    auto ready = line_times_us(good.stderr_text, "Launcher: session_ready");
    ASSERT_EQ(ready.size(), 1u) << good.stderr_text;
    // Process start-up included; a launcher queued behind the silent peers would wait 15 s.
    EXPECT_LT(time_of_day_diff_us(launched, ready[0]), 3'000'000);
    EXPECT_TRUE(agent_.wait_for_log("Standalone session ended: client_end_session", 30s));
    EXPECT_GT(good.summary.value("frames_decoded", 0), 0);
    // One session, served to the player: the refusals did not end it.
    EXPECT_EQ(agent_.count_in_log("Standalone session ended: "), 1);
    EXPECT_EQ(agent_.count_in_log("handshake_failed"), 0);
}

TEST_F(SessionE2E, OversizedRequestIsClampedButCaptureGetsTheRequestedSize) {
    ASSERT_TRUE(agent_.start({"--capture", "synthetic", "--reconnect-grace", "0"}));
    LauncherRun run = run_launcher(agent_,
                                   {"--width", "8000", "--height", "8000", "--fps", "240", "--bitrate",
                                    "500000", "--duration", "3", "--media-timeout", "60", "--end-session"},
                                   100s);  // drawing an 8000x8000 pattern takes seconds under the sanitizers
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(agent_.wait_for_log("Standalone session ended:", 60s));
    EXPECT_EQ(agent_.count_in_log("Session start: dest=127.0.0.1 codec=0 8000x8000@240fps 500000kbps"), 1);
    EXPECT_EQ(agent_.count_in_log("SyntheticCapture: 8000x8000 test pattern"), 1);
    EXPECT_EQ(agent_.count_in_log("Streaming: H.264 4096x4096@120fps 200000kbps"), 1);
    EXPECT_EQ(run.summary.value("width", 0), 4096);
}

TEST_F(SessionE2E, CodecRequestsOtherThanHevcGetH264) {
    struct Case {
        const char* codec;
        bool warned;
    } const kCases[] = {{"2", true}, {"7", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.codec);
        Agent agent;
        SanitizerCheck checked(agent);
        ASSERT_TRUE(agent.start({"--capture", "synthetic", "--reconnect-grace", "0"}));
        LauncherRun run = run_launcher(
            agent,
            {"--codec", c.codec, "--width", "640", "--height", "360", "--duration", "1.5", "--end-session"},
            90s);
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        ASSERT_TRUE(agent.wait_for_log("Standalone session ended:", 30s));
        EXPECT_EQ(agent.count_in_log("Session: launcher asked for AV1 — not supported here, using H.264"),
                  c.warned ? 1 : 0);
        EXPECT_EQ(agent.count_in_log("Streaming: H.264 640x360@60fps"), 1);
        EXPECT_GT(run.summary.value("frames_decoded", 0), 0);
    }
}

TEST_F(SessionE2E, CaptureModesWithoutADesktop) {
    struct Case {
        const char* mode;
        const char* reason;
        bool fallback;
    } const kCases[] = {{"x11", "capture_failed", false}, {"auto", "client_end_session", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mode);
        Agent agent;
        SanitizerCheck checked(agent);
        ASSERT_TRUE(agent.start({"--capture", c.mode, "--reconnect-grace", "0"}, no_desktop()));
        LauncherRun run = run_launcher(
            agent, {"--width", "640", "--height", "360", "--duration", "1.5", "--end-session"}, 90s);
        ASSERT_TRUE(agent.wait_for_log(std::string("Standalone session ended: ") + c.reason, 30s));
        EXPECT_EQ(agent.count_in_log("Session: automatic capture unavailable — falling back to synthetic"),
                  c.fallback ? 1 : 0);
        EXPECT_EQ(agent.count_in_log(std::string("Session: capture init failed (") + c.mode + ")"),
                  c.fallback ? 0 : 1);
        if (c.fallback) {
            EXPECT_EQ(agent.count_in_log("Session: capture backend = synthetic"), 1);
            EXPECT_GT(run.summary.value("frames_decoded", 0), 0);
        } else {
            EXPECT_EQ(agent.count_in_log("Streaming: "), 0);
            EXPECT_EQ(run.summary.value("frames_decoded", 0), 0);
        }
    }
}

TEST_F(SessionE2E, KeyFrameRequestsAreRateLimited) {
    // -v for the encoder's "forcing IDR" lines; no receiver statistics, so no RTT is known
    // and the in-flight window is 250 ms.
    ASSERT_TRUE(agent_.start({"-v", "--capture", "synthetic", "--reconnect-grace", "0"}));
    // 1.0: served at the next turn. 1.1: the key frame it asked for left ~0.1 s ago -> dropped.
    // 1.5: 0.5 s after the forced key frame -> waits until 1 s after it.
    LauncherRun run = run_launcher(
        agent_,
        {"--width", "640", "--height", "360", "--duration", "3.5", "--stats-interval", "0",
         "--request-idr-at", "1.0", "--request-idr-at", "1.1", "--request-idr-at", "1.5", "--end-session"},
        90s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(agent_.wait_for_log("Session end (client_end_session)", 30s));
    EXPECT_EQ(
        agent_.count_in_log("2 forced keyframe(s), 1 request(s) answered by a keyframe already in flight"),
        1);
    auto forced = line_times_us(agent_.log(), "VideoEncoder: forcing IDR");
    ASSERT_EQ(forced.size(), 2u);
    int64_t spacing = forced[1] - forced[0];
    // The gate spaces its decisions by a second; the encoder's log line follows each by one encode,
    // which jitters. A request served at once would show 0.5 s.
    EXPECT_GE(spacing, 950'000);
    EXPECT_LT(spacing, 1'500'000);
    // The first stream key frame and the two forced ones.
    EXPECT_EQ(run.summary.value("key_frames", 0), 3);
}

TEST_F(SessionE2E, DebugLossIsRepairedByTheLauncher) {
    ASSERT_TRUE(agent_.start({"--capture", "synthetic", "--reconnect-grace", "0"}, {"QV_DEBUG_DROP_PCT=5"}));
    // The pattern's P-frames fit one packet, which goes out twice and needs no repair; key frames
    // span a few repair groups. A key frame asked for every 1.1 s (just past the agent's one-a-second
    // gate) gives the run some forty groups, so a run without one repaired packet is out of reach
    // of chance (0.7^40) unless repair is broken.
    // A sanitizer's slower frames make fewer groups a second: the run is longer by its factor.
    const auto duration = test::scheduling_slack(12s);
    const double duration_s = double(duration.count()) / 1000.0;
    std::vector<std::string> args = {"--width",    "1920", "--height", "1080", "--bitrate", "15000",
                                     "--duration", std::to_string(int(duration_s)), "--end-session"};
    for (double at = 1.0; at < duration_s - 0.5; at += 1.1) {
        args.push_back("--request-idr-at");
        args.push_back(std::to_string(at));
    }
    LauncherRun run = run_launcher(agent_, args, 90s + duration);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(agent_.wait_for_log("Session end (client_end_session)", 30s));
    const std::string log = agent_.log();
    const long long sent = frames_in_end_line(log, "client_end_session");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        log, m, std::regex("Session end: media feedback [0-9]+ packet\\(s\\), ([0-9]+) forced")));
    const long long keys_sent = 1 + std::stoll(m[1].str());  // the stream's first one and the forced ones
    const auto& s = run.summary;
    const long long received = s.value("frames_received", 0);
    const long long decoded = s.value("frames_decoded", 0);
    const long long keys_received = s.value("key_frames", 0);
    std::cout << "5% loss: frames sent " << sent << ", received " << received << ", decoded " << decoded
              << ", packets repaired " << s.value("packets_repaired", 0) << ", lost "
              << s.value("packets_lost", 0) << ", incomplete frames " << s.value("frames_incomplete", 0)
              << ", key frames sent " << keys_sent << ", received " << keys_received << ", decoded "
              << s.value("decoded_key_frames", 0) << ", decode errors " << s.value("decode_errors", 0)
              << "\n";
    ASSERT_GT(sent, 0);
    EXPECT_GT(s.value("packets_repaired", 0), 0);
    EXPECT_GE(keys_sent, 8) << "the key-frame requests were not served";
    // Every complete key frame, repaired or not, decodes.
    EXPECT_LE(keys_received, keys_sent);
    EXPECT_EQ(s.value("decoded_key_frames", 0), keys_received);
    // A frame that did not arrive whole (given up, or not one packet of it arrived) may leave the
    // decoder without a reference until the next key frame: the next request, 1.1 s later, or
    // the launcher's own ask after its 1 s stats interval. So everything received decodes except
    // up to 1.5 s of frames, at this run's own rate, per frame that did not arrive. (Frames sent
    // after the launcher stopped listening count too, which only widens the allowance a little.)
    const long long missing = sent - received;
    const long long window = (sent * 15 + 119) / 120;  // 1.5 s of a 12 s stream, rounded up
    EXPECT_LE(received, sent);
    EXPECT_LE(decoded, received);
    EXPECT_GE(decoded, received - missing * window)
        << missing << " frame(s) did not arrive whole (" << keys_sent - keys_received << " key frame(s)), "
        << window << " frames allowed for each\n"
        << run.stderr_text;
    // And the loss stays the debug loss: frames are given up rarely, not most of them.
    EXPECT_GE(received, sent * 9 / 10);
}

// libx264 takes the new bitrate in place: no re-opened encoder, no key frame for it.
TEST_F(SessionE2E, BitrateChangeIsClampedAndThePacingFollows) {
    ASSERT_TRUE(agent_.start({"--capture", "synthetic", "--encoder", "x264", "--reconnect-grace", "0"}));
    LauncherRun run = run_launcher(agent_,
                                   {"--width", "640", "--height", "360", "--bitrate", "2000", "--duration",
                                    "2.5", "--set-bitrate", "500000@1", "--end-session"},
                                   90s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(agent_.wait_for_log("Session end (client_end_session)", 30s));
    EXPECT_EQ(agent_.count_in_log("Session: set_settings bitrate=500000kbps"), 1);
    EXPECT_EQ(agent_.count_in_log("VideoEncoder: libx264 changes its bitrate in place, without a key frame"), 1);
    EXPECT_EQ(agent_.count_in_log("re-init"), 0);
    EXPECT_EQ(agent_.count_in_log("UdpSender: pacing at 3000 kbps"), 1);
    EXPECT_EQ(agent_.count_in_log("UdpSender: pacing at 300000 kbps"), 1);
    // The stream goes on, with its first key frame only.
    EXPECT_EQ(run.summary.value("key_frames", 0), 1);
    long long sent = frames_in_end_line(agent_.log(), "client_end_session");
    EXPECT_GE(sent, 15);
    EXPECT_GE(run.summary.value("frames_decoded", 0), sent * 8 / 10) << sent << " frames sent";
}

TEST_F(SessionE2E, SetUpFailuresEndTheTurnAndTheAgentListensAgain) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool block_video_source_port;
        const char* reason;  // the end reason, up to its port
        const char* line;
        const char* next;  // what the agent does then
    } const kCases[] = {
        {"no VAAPI device",
         {"--encoder", "vaapi"},
         false,
         "encoder_failed",
         "Session: no usable encoder for H.264",
         "Listening for next launcher..."},
        // Found before the launcher is let in, named with its holder; the next turn waits.
        {"video source port taken", {}, true, "bind_failed:", ") is taken by pid ", "Ports: trying again in 1 s"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        SanitizerCheck checked(agent);
        UniqueFd blocker;
        if (c.block_video_source_port) {
            blocker.reset(socket(AF_INET, SOCK_DGRAM, 0));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(uint16_t(agent.port_base() + 4));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(blocker.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        }
        std::vector<std::string> args = {"--capture", "synthetic", "--reconnect-grace", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A turn that ends before any launcher is let in leaves nothing to wait for.
        if (c.block_video_source_port) {
            ASSERT_TRUE(agent.start(args, {}, "Standalone session ended: bind_failed:"));
        } else {
            ASSERT_TRUE(agent.start(args));
        }
        LauncherRun run = run_launcher(agent, {"--width", "640", "--height", "360", "--duration", "1"}, 90s);
        std::string reason = c.reason;
        if (c.block_video_source_port) reason += std::to_string(agent.port_base() + 4);
        ASSERT_TRUE(agent.wait_for_log("Standalone session ended: " + reason, 30s)) << agent.log();
        EXPECT_GE(agent.count_in_log(c.line), 1);
        // Set-up failures skip streaming and the end-of-session lines.
        EXPECT_EQ(agent.count_in_log("Streaming: "), 0);
        EXPECT_EQ(agent.count_in_log("Session end ("), 0);
        EXPECT_EQ(run.summary.value("frames_decoded", 0), 0);
        EXPECT_TRUE(agent.wait_for_log(c.next, 30s));
    }
}

TEST_F(SessionE2E, OptionalFeaturesDegradeWithoutEndingTheStream) {
    test::TempDir empty_bin;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<const char*> lines;
        std::vector<const char*> absent;
        std::vector<std::string> env = {};
    } const kCases[] = {
        // No parec on the search path: the child's exec fails, the audio thread ends, video goes on.
        {"audio without parec",
         {"--audio"},
         {"AudioCapture: parec started (source=default, 48000Hz, 2ch, --latency-msec=5, pid=",
          "AudioCapture: parec closed the pipe after 0/960 bytes",
          "AudioStream: capture ended — stopping audio"},
         {"Session: audio pipeline failed to start"},
         {"PATH=" + empty_bin.path()}},
        {"audio without a sound server",
         {"--audio", "--audio-parity"},
         {"Session: P6 audio parity enabled", "AudioStream: capture ended — stopping audio"},
         {"Session: audio pipeline failed to start"},
         {"PULSE_SERVER=unix:" + agent_.dir().file("no-such-socket")}},
        {"parity without audio",
         {"--audio-parity"},
         {"Session: --audio-parity ignored without --audio"},
         {"Session: P6 audio parity enabled", "AudioStream:"}},
        {"reference invalidation switched on",
         {"--media-rfi"},
         {"Session: P5 RFI handling on (granted caps=0x0); media wire is unchanged unless a certified "
          "backend grants "
          "CAP_RFI",
          "Session: P5 RFI enabled but the active backend has no reference invalidation — CAP_RFI answers 0, "
          "the IDR "
          "path is unchanged",
          "supported=0 — no reference invalidation API; IDR path"},
         {}},
        // The launcher's receiver statistics arrive on the input port: nothing listens there.
        {"no input",
         {"--no-input"},
         {"Session end: media feedback 0 packet(s)"},
         {"InputReceiver: listening"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        SanitizerCheck checked(agent);
        std::vector<std::string> args = {"--capture", "synthetic", "--reconnect-grace", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(agent.start(args, c.env));
        LauncherRun run = run_launcher(
            agent, {"--width", "640", "--height", "360", "--duration", "1.5", "--end-session"}, 90s);
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        ASSERT_TRUE(agent.wait_for_log("Standalone session ended: client_end_session", 30s)) << agent.log();
        long long sent = frames_in_end_line(agent.log(), "client_end_session");
        EXPECT_GE(sent, 5);
        EXPECT_GE(run.summary.value("frames_decoded", 0), sent * 8 / 10) << sent << " frames sent";
        for (const char* line : c.lines) EXPECT_EQ(agent.count_in_log(line), 1) << line;
        for (const char* line : c.absent) EXPECT_EQ(agent.count_in_log(line), 0) << line;
    }
}

}  // namespace
}  // namespace qv::e2e
