// The real agent and launcher on the two ends of a real, impaired link between network
// namespaces made by the test: loss, delay with jitter, a launcher that vanishes, a connection
// that goes half-open. Bounds come from each run's own counts, never from fixed figures.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <regex>

#include "tests/capture/xvfb_server.h"
#include "tests/e2e/agent_harness.h"
#include "tests/fault/impaired_link.h"

namespace qv::fault {
namespace {

using namespace std::chrono_literals;
using e2e::Agent;
using e2e::LauncherRun;

// The agent's own account of a session, from its end-of-session lines.
struct AgentFigures {
    long long frames = -1;
    long long datagrams = -1;
    long long feedback = -1;
    long long forced_keyframes = -1;
    long long answered_in_flight = -1;
};

AgentFigures agent_figures(const std::string& log, const std::string& reason) {
    AgentFigures f;
    std::smatch m;
    if (std::regex_search(
            log, m,
            std::regex("Session end \\(" + reason + "\\): ([0-9]+) frames in [0-9]+s, UDP ([0-9]+) pkts")))
        f.frames = std::stoll(m[1].str()), f.datagrams = std::stoll(m[2].str());
    if (std::regex_search(
            log, m,
            std::regex("media feedback ([0-9]+) packet\\(s\\), ([0-9]+) forced keyframe\\(s\\), "
                       "([0-9]+) request\\(s\\) answered")))
        f.feedback = std::stoll(m[1].str()), f.forced_keyframes = std::stoll(m[2].str()),
        f.answered_in_flight = std::stoll(m[3].str());
    return f;
}

// How often the agent's log says the adaptive bitrate went down (from → to with to < from).
int bitrate_decreases(const std::string& log) {
    static const std::regex line("adaptive bitrate ([0-9]+) → ([0-9]+) kbps");
    int count = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        if (std::stoll((*it)[2].str()) < std::stoll((*it)[1].str())) ++count;
    return count;
}

// Seconds between the agent's log line `from` and its line `to` (first of each).
double log_seconds(const std::string& log, const std::string& from, const std::string& to) {
    const auto a = e2e::line_times_us(log, from), b = e2e::line_times_us(log, to);
    if (a.empty() || b.empty()) return -1;
    return double(e2e::time_of_day_diff_us(a[0], b[0])) / 1e6;
}

class LinkFaults : public testing::Test {
protected:
    void SetUp() override {
        const std::string missing = e2e::missing_binaries();
        if (!missing.empty()) GTEST_SKIP() << "needs the built binaries: " << missing;
    }

    // The agent on its side of `link`, standalone with synthetic capture.
    static bool start_agent(ImpairedLink& link, Agent& agent, const std::string& grace,
                            const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"--capture", "synthetic", "--reconnect-grace", grace};
        args.insert(args.end(), more.begin(), more.end());
        return agent.start_in(link.agent_command_prefix(), args);
    }
    static e2e::LauncherNet launcher_side(const ImpairedLink& link) {
        return {link.launcher_command_prefix(), ImpairedLink::kAgentIp, ImpairedLink::kLauncherIp};
    }
    static void expect_clean(Agent& agent) {
        EXPECT_EQ(agent.stop_and_collect_findings(), "");
        if (testing::Test::HasFailure())
            std::cerr << "---- agent log ----\n" << agent.log() << "---- end of agent log ----\n";
    }
};

// Binomial: how far a count of n independent p-events may stray from n*p (six standard
// deviations, so a correct run leaves it once in hundreds of millions).
double six_sigma(double n, double p) { return 6.0 * std::sqrt(n * p * (1.0 - p)) + 1.0; }

TEST_F(LinkFaults, LossIsRepairedAndKeyFrameRequestsAreAnswered) {
    // At 1080p a key frame spans several repair groups; at 30 % loss one that large hardly ever
    // arrives whole, so that case streams 640x360, whose key frames fit one group.
    struct Case {
        int loss;
        const char* width;
        const char* height;
    } const kCases[] = {{5, "1920", "1080"}, {30, "640", "360"}};
    for (const Case& c : kCases) {
        const int loss = c.loss;
        SCOPED_TRACE(std::to_string(loss) + "% loss");
        const Impairment impairment{.loss_pct = loss};
        if (auto why = ImpairedLink::unavailable_reason(impairment); !why.empty()) GTEST_SKIP() << why;
        ImpairedLink link(impairment);
        ASSERT_TRUE(link.ok()) << link.error();
        Agent agent;
        // x264's VBV: on the synthetic picture's bars a QP per picture bottoms out at x264's
        // least QP with key frames of a few datagrams, too few groups for the repair count below
        // to be beyond chance; VBV spends the buffer on them, some thirty groups in a run.
        ASSERT_TRUE(start_agent(link, agent, "0", {"--rate-control", "vbv"}));
        // A key frame is asked for every 1.1 s, just past the agent's one-a-second gate, besides
        // those the launcher asks for itself after a frame it gave up.
        std::vector<std::string> args = {"--width", c.width,      "--height", c.height,       "--bitrate",
                                         "15000",   "--duration", "12",       "--end-session"};
        int tcp_requests = 0;
        for (double at = 1.0; at < 11.5; at += 1.1, ++tcp_requests) {
            args.push_back("--request-idr-at");
            args.push_back(std::to_string(at));
        }
        const LauncherRun run = e2e::run_launcher(agent, args, 120s, "", launcher_side(link));
        // 4: nothing decoded, which a run at 30 % loss may end with; the figures are checked either way.
        ASSERT_TRUE(run.exit_code == 0 || (loss > 5 && run.exit_code == 4))
            << run.exit_code << run.stderr_text;
        ASSERT_TRUE(run.summary.is_object()) << run.stdout_text;
        ASSERT_TRUE(agent.wait_for_log("Standalone session ended: client_end_session", 30s));
        const std::string log = agent.log();
        const AgentFigures a = agent_figures(log, "client_end_session");
        const auto& s = run.summary;
        const long long received = s.value("frames_received", 0), decoded = s.value("frames_decoded", 0);
        const long long datagrams_in = s.value("packets_received", 0),
                        repaired = s.value("packets_repaired", 0);
        const long long keys_sent = 1 + a.forced_keyframes, keys_in = s.value("key_frames", 0);
        const double stream_s = s["session_end"].value("stream_s", 0.0);
        const double tail_s = log_seconds(log, "Session: launcher requested end_session", "Session end (");
        std::cout << loss << "% loss: frames sent " << a.frames << ", received " << received << ", decoded "
                  << decoded << ", incomplete " << s.value("frames_incomplete", 0) << "; datagrams sent "
                  << a.datagrams << ", received " << datagrams_in << ", repaired " << repaired << ", lost "
                  << s.value("packets_lost", 0) << "; key frames sent " << keys_sent << ", received "
                  << keys_in << ", decoded " << s.value("decoded_key_frames", 0)
                  << "; key-frame requests: " << tcp_requests << " over TCP, feedback datagrams "
                  << a.feedback << " of " << s.value("feedback_packets_sent", 0) << ", answered by "
                  << a.forced_keyframes << " forced key frame(s) and " << a.answered_in_flight
                  << " already in flight; stream " << stream_s << " s\n";
        ASSERT_GT(a.frames, 0);
        ASSERT_GT(a.datagrams, 0);
        ASSERT_GE(tail_s, 0);

        // What the link let through, on both ways, against the share the rule drops. The agent
        // sends at most 1.5 x 15 Mbit/s; what left it after the launcher stopped reading is lost too.
        const double pass = 1.0 - loss / 100.0;
        const double tail_datagrams = 64 + tail_s * 1.5 * 15e6 / 8 / 38;  // the smallest datagram is 38 bytes
        EXPECT_LE(datagrams_in, pass * a.datagrams + six_sigma(double(a.datagrams), pass));
        EXPECT_GE(datagrams_in, pass * (a.datagrams - tail_datagrams) - six_sigma(double(a.datagrams), pass));
        const long long feedback_out = s.value("feedback_packets_sent", 0);
        EXPECT_LE(a.feedback, feedback_out);
        EXPECT_LE(std::abs(double(a.feedback) - pass * double(feedback_out)),
                  six_sigma(double(feedback_out), pass));

        EXPECT_LE(decoded, received);
        EXPECT_LE(received, a.frames);
        EXPECT_LE(keys_in, keys_sent);
        EXPECT_EQ(s.value("decoded_key_frames", 0), keys_in) << "a complete key frame did not decode";
        // Requests are served, at most one key frame a second.
        EXPECT_GE(a.forced_keyframes, 1);
        EXPECT_LE(a.forced_keyframes, 2 + (long long)(stream_s + tail_s));
        if (loss <= 5) {
            // Repair works on a real link: some thirty groups of 1080p key frames, each rebuilt when
            // exactly one of its packets is lost (about one in four at 5 %); a run without a repaired
            // packet is out of reach of chance unless repair is broken. (At 30 % the few one-group
            // key frames give no such certainty; the figure is printed.)
            EXPECT_GT(repaired, 0);
            // Key frames get through, and what does not arrive whole costs at most one recovery
            // window (1.5 s of frames at this run's rate) of undecodable frames.
            EXPECT_GE(keys_in, 1);
            const long long missing = a.frames - received;
            const long long window = (long long)std::ceil(1.5 * double(a.frames) / std::max(stream_s, 1.0));
            EXPECT_GE(decoded, received - missing * window) << run.stderr_text;
        }
        expect_clean(agent);
    }
}

TEST_F(LinkFaults, DelayAndJitterOnlyDelay) {
    const Impairment impairment{.delay_ms = 40, .jitter_ms = 10};
    if (auto why = ImpairedLink::unavailable_reason(impairment); !why.empty()) GTEST_SKIP() << why;
    ImpairedLink link(impairment);
    ASSERT_TRUE(link.ok()) << link.error();
    Agent agent;
    ASSERT_TRUE(start_agent(link, agent, "0"));
    const LauncherRun run =
        e2e::run_launcher(agent,
                          {"--width", "1280", "--height", "720", "--bitrate", "6000", "--duration", "5",
                           "--ping", "--ping-interval", "0.5", "--end-session"},
                          120s, "", launcher_side(link));
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(agent.wait_for_log("Standalone session ended: client_end_session", 30s));
    const std::string log = agent.log();
    const AgentFigures a = agent_figures(log, "client_end_session");
    const auto& s = run.summary;
    const long long received = s.value("frames_received", 0);
    const double rtt = s.value("rtt_ms", 0.0), p50 = s["latency_ms"].value("p50", 0.0);
    const double tail_s = log_seconds(log, "Session: launcher requested end_session", "Session end (");
    std::cout << "40 ms +- 10 ms each way: ping round trip " << rtt << " ms, frame latency p50 " << p50
              << " ms p95 " << s["latency_ms"].value("p95", 0.0) << " ms; frames sent " << a.frames
              << ", received " << received << ", decoded " << s.value("frames_decoded", 0)
              << ", datagrams lost " << s.value("packets_lost", 0) << "\n";
    // The link's own floor: 30 ms at least each way.
    EXPECT_GE(rtt, 60.0);
    EXPECT_GE(p50, 30.0);
    // Nothing is lost or broken on the way, only late: every frame but those still on the wire
    // when the launcher stopped reading (a frame interval each, 60 fps, plus the 50 ms of the link).
    EXPECT_EQ(s.value("packets_lost", -1), 0);
    EXPECT_EQ(s.value("frames_incomplete", -1), 0);
    EXPECT_EQ(s.value("frames_decoded", 0), received);
    EXPECT_LE(received, a.frames);
    EXPECT_GE(received, a.frames - (long long)(10 + 60 * (tail_s + 0.05)));
    expect_clean(agent);
}

TEST_F(LinkFaults, LauncherVanishingMidStreamIsHeldAndTheNextOneResumes) {
    if (auto why = ImpairedLink::unavailable_reason({}); !why.empty()) GTEST_SKIP() << why;
    ImpairedLink link({});
    ASSERT_TRUE(link.ok()) << link.error();
    Agent agent;
    ASSERT_TRUE(start_agent(link, agent, "10"));
    // Killed while frames are on the wire: its sockets close at once, what was in flight goes nowhere.
    std::vector<std::string> args = {"--width",   "1920",  "--height",   "1080",
                                     "--bitrate", "15000", "--duration", "30"};
    test::ChildProcess first;
    ASSERT_TRUE(first.start(e2e::launcher_command(agent, args, "", launcher_side(link)), {},
                            agent.dir().file("l1.out"), agent.dir().file("l1.err")));
    ASSERT_TRUE(agent.wait_for_log("Streaming: ", 60s)) << agent.log();
    std::this_thread::sleep_for(1500ms);
    first.signal(SIGKILL);
    ASSERT_TRUE(agent.wait_for_log("Session: launcher lost — holding the session for up to 10s", 30s))
        << agent.log();
    const LauncherRun second =
        e2e::run_launcher(agent, {"--width", "1920", "--height", "1080", "--duration", "2", "--end-session"},
                          90s, "", launcher_side(link));
    EXPECT_EQ(second.exit_code, 0) << second.stderr_text;
    ASSERT_TRUE(agent.wait_for_log("Standalone session ended: client_end_session", 30s)) << agent.log();
    EXPECT_EQ(agent.count_in_log("Session: launcher reconnected — resuming with an IDR"), 1);
    EXPECT_TRUE(second.summary.value("first_frame_key", false));
    EXPECT_GT(second.summary.value("frames_decoded", 0), 0);
    expect_clean(agent);
}

TEST_F(LinkFaults, HalfOpenConnectionEndsTheSessionAndTheNextLauncherIsServed) {
    if (auto why = ImpairedLink::unavailable_reason({}); !why.empty()) GTEST_SKIP() << why;
    ImpairedLink link({});
    ASSERT_TRUE(link.ok()) << link.error();
    Agent agent;
    ASSERT_TRUE(start_agent(link, agent, "0"));
    test::ChildProcess launcher;
    ASSERT_TRUE(launcher.start(
        e2e::launcher_command(agent, {"--width", "640", "--height", "360", "--duration", "120"}, "",
                              launcher_side(link)),
        {}, agent.dir().file("l1.out"), agent.dir().file("l1.err")));
    ASSERT_TRUE(agent.wait_for_log("Streaming: ", 60s)) << agent.log();
    // The player's machine drops off the network: no FIN, no reset ever reaches the agent.
    ASSERT_TRUE(link.cut_launcher_off()) << link.error();
    const int64_t cut_at = e2e::local_time_of_day_us();
    launcher.signal(SIGKILL);
    ASSERT_TRUE(agent.wait_for_log("Standalone session ended: disconnect", 90s)) << agent.log();
    const auto ended = e2e::line_times_us(agent.log(), "Session end (disconnect)");
    ASSERT_EQ(ended.size(), 1u);
    const int64_t silent_ms = e2e::time_of_day_diff_us(cut_at, ended[0]) / 1000;
    std::cout << "half-open: session ended " << silent_ms << " ms after the launcher's host went silent\n";
    // Keepalive: 10 s of silence, then four probes 5 s apart (the last activity was before the cut).
    EXPECT_LT(silent_ms, (10 + 4 * 5 + 10) * 1000);
    ASSERT_TRUE(link.restore_launcher());
    ASSERT_TRUE(agent.wait_for_log("Listening for next launcher...", 30s));
    const LauncherRun next =
        e2e::run_launcher(agent, {"--width", "640", "--height", "360", "--duration", "1.5", "--end-session"},
                          90s, "", launcher_side(link));
    EXPECT_EQ(next.exit_code, 0) << next.stderr_text;
    EXPECT_GT(next.summary.value("frames_decoded", 0), 0);
    expect_clean(agent);
}

// A moving, noisy desktop (which needs all of 15 Mbit/s) asked for at 15 Mbit/s through an uplink
// of 8: with the adaptive bitrate, switched on through its environment variable as the service's
// settings do, the stream settles under the cap and what the agent sends decodes.
TEST_F(LinkFaults, AdaptiveBitrateStreamsThroughAnUplinkSlowerThanAsked) {
    const Impairment impairment{.rate_kbit = 8000};
    if (auto why = ImpairedLink::unavailable_reason(impairment); !why.empty()) GTEST_SKIP() << why;
    if (!test::program_exists("ffplay")) GTEST_SKIP() << "needs ffplay (package ffmpeg) for a moving desktop";
    test::XvfbServer xvfb;
    if (!xvfb.start(1920, 1080, 24, true)) GTEST_SKIP() << xvfb.error();
    test::TempDir scratch;
    test::ChildProcess player;
    ASSERT_TRUE(player.start({"ffplay", "-loglevel", "error", "-an", "-fs", "-f", "lavfi", "-i",
                              "testsrc2=size=1920x1080:rate=60,noise=alls=12:allf=t"},
                             {"DISPLAY=" + xvfb.display(), "SDL_AUDIODRIVER=dummy"}, scratch.file("ffplay.log"),
                             scratch.file("ffplay.log")));
    ImpairedLink link(impairment);
    ASSERT_TRUE(link.ok()) << link.error();
    Agent agent;
    ASSERT_TRUE(agent.start_in(link.agent_command_prefix(),
                               {"--capture", "x11", "--display", xvfb.display(), "--encoder", "x264",
                                "--reconnect-grace", "0"},
                               {"QV_ADAPTIVE_BITRATE=1"}));
    const LauncherRun run = e2e::run_launcher(agent,
                                              {"--width", "1920", "--height", "1080", "--fps", "60", "--bitrate",
                                               "15000", "--duration", "12", "--end-session"},
                                              180s, "", launcher_side(link));
    player.stop();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(agent.wait_for_log("Standalone session ended: client_end_session", 30s)) << agent.log();
    const std::string log = agent.log();
    const AgentFigures a = agent_figures(log, "client_end_session");
    const auto& s = run.summary;
    const long long decoded = s.value("frames_decoded", 0);
    std::cout << "8 Mbit/s uplink, 15 Mbit/s asked, adaptive: frames sent " << a.frames << ", received "
              << s.value("frames_received", 0) << ", decoded " << decoded << "; key frames received "
              << s.value("key_frames", 0) << "; the cap dropped " << link.rate_cap_drops()
              << " datagram(s); received " << s.value("bitrate_kbps", 0.0) << " kbit/s; latency p50 "
              << s["latency_ms"].value("p50", 0.0) << " ms, p95 " << s["latency_ms"].value("p95", 0.0) << " ms\n";
    EXPECT_EQ(agent.count_in_log("Session: adaptive bitrate on — 15000 kbps (the launcher's) is the ceiling"), 1);
    ASSERT_GT(a.frames, 0);
    // The encoder spends 15 Mbit/s at 60 frames a second; an agent slowed down (a sanitizer build on
    // a busy machine) sends less, and below 8 Mbit/s on the wire the link is wide enough as it is.
    const double stream_s = std::max(s["session_end"].value("stream_s", 0.0), 1.0);
    const double offered_kbps = 15000.0 * std::min(double(a.frames) / stream_s / 60.0, 1.0) * 1.16;
    if (offered_kbps > 1.1 * impairment.rate_kbit) {
        // The link could not carry the stream: the bitrate, which starts below the ceiling and
        // probes upwards, was brought down by the full uplink (seen in this PC's send queue or in
        // the launcher's round trip, whichever showed it first).
        EXPECT_GE(bitrate_decreases(log), 1) << log;
    } else {
        std::cout << "the agent sent " << a.frames / stream_s << " frames a second here, at most about "
                  << offered_kbps << " kbit/s on the wire, not clearly above the cap: only the decoding is checked\n";
    }
    EXPECT_GE(double(decoded), 0.9 * double(a.frames));
    expect_clean(agent);
}

}  // namespace
}  // namespace qv::fault
