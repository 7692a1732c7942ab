// qv-launcher against a stand-in agent on loopback: handshake, probe, streaming with a repaired
// loss, decode, control messages, input and feedback datagrams, reconnect and refusal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/unique_fd.h"
#include "tests/launcher/fake_agent.h"
#include "tests/support/test_env.h"

namespace qv::test {
namespace {

struct LauncherRun {
    int exit_code = -1;
    nlohmann::json summary;
    std::string stderr_text;
};

std::string launcher_path() { return binary_dir() + "/tools/launcher/qv-launcher"; }

LauncherRun run_launcher(const TempDir& dir, std::vector<std::string> args, std::chrono::seconds limit) {
    LauncherRun r;
    args.insert(args.begin(), launcher_path());
    const std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
    unlink(out.c_str());
    unlink(err.c_str());
    ChildProcess child;
    if (!child.start(args, {}, out, err)) return r;
    r.exit_code = child.wait_exit(limit);
    r.stderr_text = read_file(err);
    std::istringstream lines(read_file(out));
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    r.summary = nlohmann::json::parse(last, nullptr, false);
    std::printf("qv-launcher exit %d: %s\n", r.exit_code, last.c_str());
    return r;
}

class LauncherBinary : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(launcher_path().c_str(), X_OK) != 0)
            GTEST_SKIP() << "qv-launcher not built at " << launcher_path();
        base_ = lease_.base();  // held by no other test process while this test runs
        ASSERT_NE(base_, 0);
    }
    // Starts the stand-in agent, or skips when it cannot (no libx264, ports taken).
    bool start_agent(FakeAgentConfig cfg = {}) {
        cfg.port_base = base_;
        agent_ = std::make_unique<FakeAgent>(cfg);
        std::string error;
        if (!agent_->start(error)) {
            agent_.reset();
            skip_reason_ = error;
            return false;
        }
        return true;
    }
    std::vector<std::string> base_args(const std::string& token = "letmein") const {
        return {"--port-base",
                std::to_string(base_),
                "--token",
                token,
                "--width",
                "320",
                "--height",
                "240",
                "--fps",
                "30",
                "--connect-timeout",
                "3",
                "--timeout",
                "20"};
    }
    static std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    PortLease lease_{6};
    uint16_t base_ = 0;
    std::unique_ptr<FakeAgent> agent_;
    std::string skip_reason_;
    TempDir dir_;
};

int count_type(const FakeAgentLog& log, uint8_t type) {
    int n = 0;
    for (const auto& in : log.inputs) n += in.packet.type == type;
    return n;
}

TEST_F(LauncherBinary, StreamsDecodesAndSpeaksEveryMessage) {
    if (!start_agent()) GTEST_SKIP() << skip_reason_;
    const std::string dump = dir_.file("out.h264"), png = dir_.file("frame.png");
    LauncherRun r = run_launcher(dir_,
                                 join(base_args(), {"--duration",
                                                    "2.5",
                                                    "--ping",
                                                    "--ping-interval",
                                                    "0.5",
                                                    "--stats-interval",
                                                    "0.5",
                                                    "--send-key",
                                                    "0x41:0x1e@0.6",
                                                    "--request-keyframe-udp-at",
                                                    "0.8",
                                                    "--request-idr-at",
                                                    "1.0",
                                                    "--set-bitrate",
                                                    "5000@1.2",
                                                    "--end-session",
                                                    "--request-invalidation-at",
                                                    "1.1",
                                                    "--tcp-stats-interval",
                                                    "0.5",
                                                    "--dump",
                                                    dump,
                                                    "--png",
                                                    png,
                                                    "--png-frame",
                                                    "5"}),
                                 std::chrono::seconds(25));
    agent_->stop();
    const FakeAgentLog log = agent_->log();
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    ASSERT_TRUE(r.summary.is_object()) << r.stderr_text;
    const auto& s = r.summary;

    // Handshake: the auth line carries what was asked for.
    ASSERT_EQ(log.auth_lines.size(), 1u);
    auto auth = nlohmann::json::parse(log.auth_lines[0]);
    EXPECT_EQ(auth["token"], "letmein");
    EXPECT_EQ(auth["width"], 320);
    EXPECT_EQ(auth["height"], 240);
    EXPECT_EQ(auth["fps"], 30);
    EXPECT_EQ(auth["codec"], 0);
    EXPECT_EQ(auth["udp_ip"], "127.0.0.1");
    EXPECT_EQ(s["auth"]["result"], "ok");
    EXPECT_TRUE(log.probe_accepted) << "the probe carries the video key's first 8 bytes";

    // Video: everything the agent sent arrived and decoded; the dropped packet was rebuilt.
    EXPECT_GT(log.frames_sent, 30);
    EXPECT_GE(s["frames_received"].get<int>(), log.frames_sent - 2);  // the last frame may be in flight
    EXPECT_LE(s["frames_received"].get<int>(), log.frames_sent);
    EXPECT_EQ(s["frames_decoded"], s["frames_received"]);
    EXPECT_EQ(s["first_frame_key"], true);
    EXPECT_GE(s["key_frames"].get<int>(), 3);  // a key frame every 10 frames
    EXPECT_GE(s["packets_repaired"].get<int>(), 1);
    EXPECT_EQ(s["packets_lost"], 0);
    EXPECT_EQ(s["frames_incomplete"], 0);
    EXPECT_EQ(s["decode_errors"], 0);
    EXPECT_EQ(s["width"], 320);
    EXPECT_EQ(s["height"], 240);
    EXPECT_GT(s["bitrate_kbps"].get<double>(), 0);
    // Capture-to-receive on loopback: samples for every frame, and well under a second.
    EXPECT_GE(s["latency_ms"]["samples"].get<int>(), s["frames_received"].get<int>() - 1);
    EXPECT_LT(s["latency_ms"]["p50"].get<double>(), 1000.0);
    EXPECT_LE(s["latency_ms"]["p50"].get<double>(), s["latency_ms"]["p99"].get<double>());

    // Outputs: the dump is the received bitstream, the PNG a real 320x240 picture.
    EXPECT_EQ(std::to_string(read_file(dump).size()), std::to_string(s["bytes"].get<uint64_t>()));
    const std::string png_bytes = read_file(png);
    ASSERT_GT(png_bytes.size(), 24u);
    EXPECT_EQ(png_bytes.substr(1, 3), "PNG");
    auto be32 = [&](size_t off) {
        return (uint32_t(uint8_t(png_bytes[off])) << 24) | (uint32_t(uint8_t(png_bytes[off + 1])) << 16) |
               (uint32_t(uint8_t(png_bytes[off + 2])) << 8) | uint32_t(uint8_t(png_bytes[off + 3]));
    };
    EXPECT_EQ(be32(16), 320u);
    EXPECT_EQ(be32(20), 240u);
    EXPECT_EQ(s["png"], png);

    // Control channel: pings answered, requests in order, end_session last.
    EXPECT_GE(s["pongs"].get<int>(), 3);
    EXPECT_GE(s["rtt_ms"].get<double>(), 0.0);
    std::vector<std::string> types;
    int tcp_stats = 0;
    for (const auto& line : log.control_lines) {
        auto j = nlohmann::json::parse(line);
        if (j["type"] == "stats") {
            ++tcp_stats;
            EXPECT_GE(j["decoded_fps"].get<double>(), 0.0);
            EXPECT_LE(j["packet_loss_pct"].get<double>(), 100.0);
            continue;
        }
        if (j["type"] != "ping") types.push_back(j["type"]);
        if (j["type"] == "set_settings") {
            EXPECT_EQ(j["bitrate"], 5000);
        }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"request_idr", "set_settings", "end_session"}));
    EXPECT_GE(tcp_stats, 3);
    EXPECT_EQ(s["session_end"]["end_session_sent"], true);
    EXPECT_EQ(s["session_end"]["agent_closed"], true);

    // Input channel: every datagram opened under the input key; numbering strictly rises.
    EXPECT_EQ(log.inputs_unopened, 0);
    int legacy_requests = 0;
    EXPECT_EQ(count_type(log, kInputKeyDown), 1);
    EXPECT_EQ(count_type(log, kInputKeyUp), 1);
    EXPECT_EQ(count_type(log, kFeedbackKeyframe), 2);
    EXPECT_GE(count_type(log, kFeedbackStats), 3);
    for (size_t i = 1; i < log.inputs.size(); ++i)
        EXPECT_GT(log.inputs[i].packet.seq, log.inputs[i - 1].packet.seq);
    for (const auto& in : log.inputs) {
        EXPECT_EQ(in.packet.version, 1);
        if (in.packet.type == kInputKeyDown) {
            EXPECT_EQ(in.packet.u16_at(12), 0x41);
            EXPECT_EQ(in.packet.u8_at(14), 0x1E);
            EXPECT_EQ(in.packet.u8_at(15), 0);
        }
        if (in.packet.type == kFeedbackKeyframe) {
            const uint32_t last = in.packet.u32_at(12);
            if (last == 0) {
                ++legacy_requests;
                for (size_t off = 12; off < 28; ++off) EXPECT_EQ(in.packet.u8_at(off), 0) << "legacy request";
            } else {
                // Well formed: first missing = L + 1, span 1, epoch bit set, first attempt.
                EXPECT_LT(last, uint32_t(log.frames_sent));
                EXPECT_EQ(in.packet.u32_at(16), last + 1);
                EXPECT_EQ(in.packet.u32_at(20), last + 1);
                EXPECT_EQ(in.packet.u8_at(26), 1);
                EXPECT_EQ(in.packet.u8_at(27), 0);
            }
        }
        if (in.packet.type == kFeedbackStats) {
            EXPECT_LE(in.packet.u16_at(12), 10000) << "loss in hundredths of a percent";
            EXPECT_LE(in.packet.u16_at(16), 600) << "decoded fps in tenths, at 30 fps";
        }
    }
    EXPECT_EQ(legacy_requests, 1);
}

TEST_F(LauncherBinary, ReconnectGetsFreshKeysAndResumesWithAKeyFrame) {
    if (!start_agent()) GTEST_SKIP() << skip_reason_;
    LauncherRun r = run_launcher(dir_,
                                 join(base_args(), {"--duration", "3", "--reconnect-after", "1", "--send-key",
                                                    "0x42@2", "--stats-interval", "0"}),
                                 std::chrono::seconds(25));
    agent_->stop();
    const FakeAgentLog log = agent_->log();
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    const auto& s = r.summary;
    EXPECT_EQ(log.handshakes, 2);
    EXPECT_EQ(log.client_closes, 2) << "the drop, then the end without end_session";
    EXPECT_EQ(s["reconnects"], 1);
    EXPECT_EQ(s["keyframes_after_reconnect"], 1);
    ASSERT_EQ(log.first_frame_key_after_reconnect.size(), 1u);
    EXPECT_TRUE(log.first_frame_key_after_reconnect[0]);
    // Frames from after the reconnect, sealed under the new key, were decoded too.
    EXPECT_GE(s["frames_decoded"].get<int>(), log.frames_sent - 3);
    EXPECT_EQ(s["decode_errors"], 0);
    EXPECT_EQ(s["session_end"]["end_session_sent"], false);
    // The key press after the reconnect is sealed under the second handshake's key.
    ASSERT_EQ(count_type(log, kInputKeyDown), 1);
    for (const auto& in : log.inputs) {
        if (in.packet.type == kInputKeyDown) {
            EXPECT_EQ(in.handshake, 2);
        }
    }
    EXPECT_EQ(log.inputs_unopened, 0);
}

TEST_F(LauncherBinary, OpensAndCountsAudioAfterTheAudioProbe) {
    FakeAgentConfig cfg;
    cfg.audio = true;
    if (!start_agent(cfg)) GTEST_SKIP() << skip_reason_;
    LauncherRun r = run_launcher(dir_, join(base_args(), {"--duration", "1.5", "--stats-interval", "0"}),
                                 std::chrono::seconds(25));
    agent_->stop();
    const FakeAgentLog log = agent_->log();
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_TRUE(log.audio_probe_accepted) << "the audio probe carries the audio key's first 8 bytes";
    ASSERT_GT(log.audio_packets_sent, 20);
    const auto& audio = r.summary["audio"];
    EXPECT_LE(audio["packets"].get<int>(), log.audio_packets_sent);
    EXPECT_GE(audio["packets"].get<int>(), log.audio_packets_sent - 2);
    EXPECT_LE(audio["parity"].get<int>(), log.audio_parity_sent);
    EXPECT_GE(audio["parity"].get<int>(), log.audio_parity_sent - 2);
    EXPECT_EQ(audio["rejected"], 0);
    EXPECT_EQ(audio["decode_errors"], 0);
    EXPECT_EQ(audio["recovered"], 0) << "nothing was lost on loopback";
    EXPECT_NEAR(audio["tone_hz"].get<double>(), 440, 5) << audio;
}

TEST_F(LauncherBinary, DecodesHevcWhenAskedFor) {
    FakeAgentConfig cfg;
    cfg.encoder = "libx265";
    if (!start_agent(cfg)) GTEST_SKIP() << skip_reason_;
    LauncherRun r = run_launcher(dir_, join(base_args(), {"--codec", "hevc", "--duration", "1.5"}),
                                 std::chrono::seconds(25));
    agent_->stop();
    const FakeAgentLog log = agent_->log();
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(nlohmann::json::parse(log.auth_lines.at(0))["codec"], 1);
    EXPECT_GE(r.summary["frames_decoded"].get<int>(), log.frames_sent - 2);
    EXPECT_EQ(r.summary["decode_errors"], 0);
    EXPECT_EQ(r.summary["first_frame_key"], true);
    EXPECT_EQ(r.summary["width"], 320);
    EXPECT_EQ(r.summary["height"], 240);
}

// For timing runs: every complete access unit gets a line, with the pictures decoded from it
// (none when nothing is decoded).
TEST_F(LauncherBinary, FrameLogWithAndWithoutDecoding) {
    if (!start_agent()) GTEST_SKIP() << skip_reason_;
    for (const bool decode : {false, true}) {
        SCOPED_TRACE(decode ? "decoding" : "--no-decode");
        const std::string frame_log = dir_.file(decode ? "decoded.log" : "frames.log");
        std::vector<std::string> args = {"--duration", "1.5", "--frame-log", frame_log};
        if (!decode) args.push_back("--no-decode");
        LauncherRun r = run_launcher(dir_, join(base_args(), args), std::chrono::seconds(25));
        ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
        if (!decode) {
            EXPECT_EQ(r.summary["frames_decoded"], 0);
        }
        const uint64_t received = r.summary["frames_received"].get<uint64_t>();
        ASSERT_GT(received, 10u);
        std::istringstream lines(read_file(frame_log));
        uint64_t rows = 0, keyframes = 0, bytes = 0, pictures = 0;
        long long previous_id = -1;
        for (std::string line; std::getline(lines, line); ++rows) {
            std::istringstream row(line);
            long long id = 0, arrival = 0, capture = 0, bytes_in_frame = 0;
            int key = -1, decoded = -1;
            ASSERT_TRUE(row >> id >> arrival >> capture >> key >> bytes_in_frame >> decoded) << line;
            EXPECT_GT(id, previous_id);
            EXPECT_GT(capture, 0);
            EXPECT_GE(arrival, capture) << "both are CLOCK_MONOTONIC on one host";
            keyframes += key == 1;
            bytes += uint64_t(bytes_in_frame);
            pictures += uint64_t(decoded);
            previous_id = id;
        }
        EXPECT_EQ(rows, received);
        EXPECT_EQ(keyframes, r.summary["key_frames"].get<uint64_t>());
        EXPECT_EQ(bytes, r.summary["bytes"].get<uint64_t>());
        EXPECT_EQ(pictures, r.summary["frames_decoded"].get<uint64_t>());
        if (decode) {
            EXPECT_GT(pictures, 10u);
        }
    }
    agent_->stop();
}

TEST_F(LauncherBinary, EndingsAndTheirExitCodes) {
    if (!start_agent()) GTEST_SKIP() << skip_reason_;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string auth_result;
        std::string end_how;
    };
    const Case kCases[] = {
        {join(base_args("wrong"), {"--duration", "2"}), 3, "rejected", "auth_failed"},
        // Probes that go astray: the agent never learns where to stream (before any good probe:
        // the stand-in keeps the first destination it learns).
        {join(base_args(),
              {"--duration", "5", "--media-timeout", "1", "--agent-video-port", std::to_string(base_ + 5)}),
         4, "ok", "no_media"},
        {join(base_args(), {"--duration", "5", "--drop-after", "1"}), 0, "ok", "drop_after"},
    };
    int closes_before = 0;
    for (const auto& c : kCases) {
        const auto t0 = std::chrono::steady_clock::now();
        LauncherRun r = run_launcher(dir_, c.args, std::chrono::seconds(25));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.exit_code, c.exit_code) << c.end_how << ": " << r.stderr_text;
        ASSERT_TRUE(r.summary.is_object()) << c.end_how;
        EXPECT_EQ(r.summary["auth"]["result"], c.auth_result);
        EXPECT_EQ(r.summary["session_end"]["how"], c.end_how);
        EXPECT_LT(took, 4.5) << c.end_how << " must end early, not at --duration";
        // The stand-in notices the close; give it a moment.
        wait_until([&] { return agent_->log().client_closes + agent_->log().rejected > closes_before; },
                   std::chrono::seconds(2));
        closes_before = agent_->log().client_closes + agent_->log().rejected;
    }
    const FakeAgentLog log = agent_->log();
    EXPECT_EQ(log.rejected, 1);
    EXPECT_EQ(log.handshakes, 2);
    for (const auto& line : log.control_lines) EXPECT_EQ(line.find("end_session"), std::string::npos);
}

TEST_F(LauncherBinary, SigtermEndsEarlyWithASummary) {
    if (!start_agent()) GTEST_SKIP() << skip_reason_;
    std::vector<std::string> args = join(base_args(), {"--duration", "20"});
    args.insert(args.begin(), launcher_path());
    const std::string out = dir_.file("sig.out");
    ChildProcess child;
    ASSERT_TRUE(child.start(args, {}, out, dir_.file("sig.err")));
    ASSERT_TRUE(wait_until([&] { return agent_->log().frames_sent > 10; }, std::chrono::seconds(10)));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(5)), 0);
    auto j = nlohmann::json::parse(read_file(out), nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["session_end"]["how"], "signal");
    EXPECT_GT(j["frames_decoded"].get<int>(), 0);
}

TEST_F(LauncherBinary, NothingListeningFailsFast) {
    const auto t0 = std::chrono::steady_clock::now();
    LauncherRun r = run_launcher(dir_, join(base_args(), {"--connect-timeout", "0.5", "--duration", "10"}),
                                 std::chrono::seconds(10));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.exit_code, 2);
    ASSERT_TRUE(r.summary.is_object());
    EXPECT_EQ(r.summary["auth"]["result"], "connect_failed");
    EXPECT_EQ(r.summary["frames_decoded"], 0);
    EXPECT_LT(took, 5.0);
}

TEST_F(LauncherBinary, TakenVideoPortIsASetupFailure) {
    UniqueFd taken(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(base_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    LauncherRun r = run_launcher(dir_, join(base_args(), {"--duration", "1"}), std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 5);
    ASSERT_TRUE(r.summary.is_object());
    EXPECT_EQ(r.summary["session_end"]["how"], "setup_failed");
    EXPECT_EQ(r.summary["auth"]["result"], "not_attempted");
}

TEST_F(LauncherBinary, BadCommandLineIsAUsageError) {
    LauncherRun r = run_launcher(dir_, {"--duration", "soon"}, std::chrono::seconds(5));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.stderr_text.find("Usage: qv-launcher"), std::string::npos);
}

}  // namespace
}  // namespace qv::test
