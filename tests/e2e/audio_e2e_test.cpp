// The agent's audio as the player gets it: a tone played into a private PulseAudio null sink,
// captured by the real parec, Opus at 5 ms, sealed, with 4+2 parity, received and decoded by
// the reference launcher.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <thread>

#include "tests/audio/pulse_server.h"
#include "tests/e2e/agent_harness.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

class AudioE2E : public testing::Test {
protected:
    void SetUp() override {
        std::string missing = missing_binaries();
        if (!missing.empty()) GTEST_SKIP() << "needs the built binaries: " << missing;
        ASSERT_NE(agent_.port_base(), 0) << "no port lease";
        if (!pulse_.start()) GTEST_SKIP() << pulse_.error();
        ASSERT_TRUE(pulse_.play_tone(440));
    }
    void TearDown() override {
        if (IsSkipped()) return;
        EXPECT_EQ(agent_.stop_and_collect_findings(), "");
        if (HasFailure())
            std::cerr << "---- agent log ----\n" << agent_.log() << "---- end of agent log ----\n";
    }
    bool start_agent(std::vector<std::string> extra, std::vector<std::string> env = {}) {
        std::vector<std::string> args = {"--capture", "synthetic", "--audio"};
        args.insert(args.end(), extra.begin(), extra.end());
        env.push_back("PULSE_SERVER=" + pulse_.server());
        return agent_.start(args, env);
    }
    static void print_audio(const char* what, const nlohmann::json& a) {
        std::cout << what << ": " << a << "\n";
    }
    // The parec the agent runs, once its first 5 s summary is out; only the agent's own child
    // may be signalled.
    testing::AssertionResult find_agents_parec(pid_t& parec) {
        if (!agent_.wait_for_log("AudioStream: sent=", 60s))
            return testing::AssertionFailure() << "no audio summary: " << agent_.log();
        std::smatch m;
        const std::string log = agent_.log();
        if (!std::regex_search(log, m, std::regex(R"(AudioCapture: parec started \([^)]*pid=([0-9]+)\))")))
            return testing::AssertionFailure() << "no parec pid in the log";
        parec = pid_t(std::stoi(m[1]));
        std::ifstream stat("/proc/" + std::to_string(parec) + "/stat");
        std::string pid_field, comm, state;
        pid_t parent = 0;
        stat >> pid_field >> comm >> state >> parent;
        if (comm != "(parec)" || parent != agent_.pid())
            return testing::AssertionFailure() << "pid " << parec << " is " << comm << ", child of " << parent;
        return testing::AssertionSuccess();
    }

    test::PulseServer pulse_;
    Agent agent_;
};

// Audio starts a second or two after the video (parec's first PCM); the runs leave room for it.
const std::vector<std::string> kLauncherArgs = {"--width",    "640", "--height",     "360",
                                                "--duration", "7",   "--end-session"};

TEST_F(AudioE2E, ParityStreamDeliversTheToneEvery5Ms) {
    ASSERT_TRUE(start_agent({"--audio-parity", "--reconnect-grace", "0"}));
    LauncherRun run = run_launcher(agent_, kLauncherArgs, 120s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(agent_.wait_for_log("Session end (client_end_session)", 30s));
    const auto& a = run.summary["audio"];
    print_audio("audio", a);
    EXPECT_GE(a.value("packets", 0), 400) << "at least two seconds of audio";
    EXPECT_EQ(a.value("rejected", -1), 0);
    EXPECT_EQ(a.value("decode_errors", -1), 0);
    EXPECT_EQ(a.value("lost", -1), 0);
    EXPECT_EQ(a.value("recovered", -1), 0);
    // Two repair symbols (flags 0x24, opened under the 0xA5C3 pad nonce) per four packets.
    EXPECT_NEAR(a.value("parity", 0), a.value("packets", 0) / 2, 4);
    EXPECT_NEAR(a["interarrival_ms"].value("p50", 0.0), 5.0, 2.5);
    EXPECT_NEAR(a.value("tone_hz", 0.0), 440, 5);
    EXPECT_GT(a.value("peak", 0), 2000);
    EXPECT_GE(a.value("audible_packets", 0), a.value("packets", 0) * 9 / 10);
    EXPECT_GT(run.summary.value("frames_decoded", 0), 0);

    EXPECT_EQ(
        agent_.count_in_log("Session: P6 audio parity enabled (4 data + 2 repairs per block; launcher needs --audio-parity too)"),
        1);
    EXPECT_EQ(agent_.count_in_log(
                  "AudioStream: started (48000Hz 2ch, 240-sample frames, qvtest.monitor, parity 4:2 ON)"),
              1);
    EXPECT_EQ(agent_.count_in_log("AudioEncoder: Opus 48000Hz 2ch 128000bps CBR, RESTRICTED_LOWDELAY"), 1);
    EXPECT_GE(agent_.count_in_log("AudioStream: sent="), 1) << "the 5 s summary";
    EXPECT_EQ(agent_.count_in_log("loopback is SILENT"), 0);
    EXPECT_EQ(agent_.count_in_log("AudioStream: capture ended"), 0);
    EXPECT_EQ(agent_.count_in_log("AudioStream: thread exit (sent="), 1);
    std::smatch m;
    const std::string log = agent_.log();
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex(
            R"(AudioStream: thread exit \(sent=([0-9]+), errors=0, parity=([0-9]+), parity symbols=([0-9]+), skipped=0, parity errors=0\))")));
    EXPECT_GE(std::stoll(m[1]), a.value("packets", 0));
    EXPECT_EQ(std::stoll(m[3]), 2 * std::stoll(m[2]));
}

TEST_F(AudioE2E, DebugLossIsRebuiltFromTheParity) {
    ASSERT_TRUE(start_agent({"--audio-parity", "--reconnect-grace", "0"}, {"QV_DEBUG_DROP_PCT=10"}));
    LauncherRun run = run_launcher(agent_, kLauncherArgs, 120s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto& a = run.summary["audio"];
    print_audio("audio at 10% loss", a);
    const long long span = a.value("sequence_span", 0);
    const long long received = a.value("packets", 0), recovered = a.value("recovered", 0),
                    lost = a.value("lost", 0);
    ASSERT_GE(span, 400);
    // Each of the six shards of a block is lost with 10 %: about a tenth of the packets go
    // missing, and all but those of blocks that lost three or more shards come back.
    EXPECT_GT(recovered, span / 30);
    EXPECT_LE(lost, span / 30);
    EXPECT_EQ(received - a.value("duplicates", 0) - a.value("late", 0) + recovered + lost, span)
        << "every packet is accounted for";
    EXPECT_EQ(a.value("decoded", 0) + a.value("concealed", 0), span) << "and played out once";
    EXPECT_EQ(a.value("decode_errors", -1), 0);
    EXPECT_NEAR(a.value("tone_hz", 0.0), 440, 8);
    EXPECT_GT(run.summary.value("frames_decoded", 0), 0);
}

TEST_F(AudioE2E, ParecKilledDuringTheSessionLeavesTheVideoGoing) {
    ASSERT_TRUE(start_agent({"--reconnect-grace", "0"}));
    const std::vector<std::string> args = {"--width",    "640", "--height",     "360",
                                           "--duration", "10",  "--end-session"};
    auto launcher = std::async(std::launch::async, [&] { return run_launcher(agent_, args, 120s); });
    // Killed once the stream has been sending for a while.
    pid_t parec = 0;
    ASSERT_TRUE(find_agents_parec(parec));
    ASSERT_EQ(::kill(parec, SIGKILL), 0);

    LauncherRun run = launcher.get();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(agent_.wait_for_log("Standalone session ended: client_end_session", 30s));
    const std::string log = agent_.log();
    EXPECT_EQ(agent_.count_in_log("AudioStream: capture ended — stopping audio"), 1);
    EXPECT_EQ(agent_.count_in_log("AudioCapture: parec closed the pipe after"), 1);
    EXPECT_EQ(agent_.count_in_log("AudioStream: thread exit"), 1);
    // The video went on after the kill, to the launcher's end...
    auto killed = line_times_us(log, "AudioStream: capture ended");
    auto asked = line_times_us(log, "Session: launcher requested end_session");
    auto ended = line_times_us(log, "Session end (client_end_session)");
    ASSERT_EQ(killed.size(), 1u);
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_GE(time_of_day_diff_us(killed[0], asked[0]), 2'000'000);
    const long long sent = frames_in_end_line(log, "client_end_session");
    EXPECT_GE(run.summary.value("frames_decoded", 0), sent * 8 / 10) << sent << " frames sent";
    // ...and nothing waited for the dead audio path at the end.
    EXPECT_LT(time_of_day_diff_us(asked[0], ended[0]), 2'000'000);
    const auto& a = run.summary["audio"];
    print_audio("audio until parec died", a);
    EXPECT_GT(a.value("packets", 0), 0);
}

// parec alive but stopped (SIGSTOP) for 3 s: the agent says so within 1.5 s, restarts the
// capture, the player hears audio again within 3 s of the restart, and the summaries go on.
TEST_F(AudioE2E, AStoppedParecIsNoticedAndRestarted) {
    ASSERT_TRUE(start_agent({"--reconnect-grace", "0"}));
    const std::vector<std::string> args = {"--width",    "640", "--height",     "360",
                                           "--duration", "14",  "--end-session"};
    auto launcher = std::async(std::launch::async, [&] { return run_launcher(agent_, args, 120s); });
    pid_t parec = 0;
    ASSERT_TRUE(find_agents_parec(parec));
    const int64_t stopped_at = local_time_of_day_us();
    ASSERT_EQ(::kill(parec, SIGSTOP), 0);
    std::this_thread::sleep_for(3s);
    ::kill(parec, SIGCONT);  // gone already when the restart ended it

    LauncherRun run = launcher.get();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(agent_.wait_for_log("Standalone session ended: client_end_session", 30s));
    const std::string log = agent_.log();
    const auto warned = line_times_us(log, "[WARN ] AudioStream: no audio from the capture for 1 s");
    const auto restarted = line_times_us(log, "[WARN ] AudioStream: restarting the capture (1 of 3)");
    const auto flowing = line_times_us(log, "AudioStream: audio from the capture again after ");
    ASSERT_EQ(warned.size(), 1u) << log;
    ASSERT_EQ(restarted.size(), 1u) << log;
    ASSERT_EQ(flowing.size(), 1u) << log;
    const int64_t warn_us = time_of_day_diff_us(stopped_at, warned[0]);
    const int64_t back_us = time_of_day_diff_us(restarted[0], flowing[0]);
    std::cout << "parec stopped: WARN after " << warn_us / 1000 << " ms, audio again " << back_us / 1000
              << " ms after the restart\n";
    EXPECT_LT(warn_us, 1'500'000);
    EXPECT_LT(back_us, 3'000'000);
    EXPECT_EQ(agent_.count_in_log("AudioCapture: parec started"), 2);
    EXPECT_EQ(agent_.count_in_log("AudioStream: capture ended"), 0);
    // The summaries went on, 5 s apart.
    const auto summaries = line_times_us(log, "AudioStream: sent=");
    ASSERT_GE(summaries.size(), 2u) << log;
    for (size_t i = 1; i < summaries.size(); ++i)
        EXPECT_NEAR(double(time_of_day_diff_us(summaries[i - 1], summaries[i])), 5e6, 0.3e6) << i;
    // What the player got: one gap (the stop, the WARN, the restart, parec's first PCM), then the
    // stream again under the same numbering.
    const auto& a = run.summary["audio"];
    print_audio("audio across a stopped parec", a);
    EXPECT_LT(a["interarrival_ms"].value("max", 0.0), 4500.0);
    EXPECT_EQ(a.value("decode_errors", -1), 0);
    EXPECT_GE(a.value("packets", 0), 1200) << "audio before and after the stall";
}

TEST_F(AudioE2E, ReconnectRestartsTheAudioUnderTheNewKey) {
    ASSERT_TRUE(start_agent({"--audio-parity", "--reconnect-grace", "20"}));
    std::vector<std::string> args = kLauncherArgs;
    args.insert(args.end(), {"--reconnect-after", "3"});
    LauncherRun run = run_launcher(agent_, args, 120s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.summary.value("reconnects", 0), 1);
    const auto& a = run.summary["audio"];
    print_audio("audio across a reconnect", a);
    // The restarted stream's first PCM also takes a moment; a second of it is plenty.
    EXPECT_GE(a.value("latest_key_packets", 0), 200);
    EXPECT_EQ(a.value("decode_errors", -1), 0);
    ASSERT_TRUE(agent_.wait_for_log("Session end (client_end_session)", 30s));
    EXPECT_EQ(agent_.count_in_log("AudioStream: started ("), 2);
    EXPECT_EQ(agent_.count_in_log("AudioStream: thread exit"), 2);
    EXPECT_EQ(agent_.count_in_log("AudioStream: capture ended"), 0);
}

}  // namespace
}  // namespace qv::e2e
