// qv-launcher against the agent's own control server: the handshake and every control message
// must be understood by the real TcpControlServer, not only by the stand-in.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "control/tcp_control_server.h"
#include "tests/support/test_env.h"

namespace qv::test {
namespace {

std::string sha256_hex(const std::string& text) {
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    char hex[2 * sizeof(digest) + 1];
    sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
    return hex;
}

struct Outcome {
    int exit_code = -1;
    nlohmann::json summary;
    std::string stderr_text;
};

Outcome run_launcher(const TempDir& dir, std::vector<std::string> args) {
    Outcome o;
    args.insert(args.begin(), binary_dir() + "/tools/launcher/qv-launcher");
    const std::string out = dir.file("out.txt"), err = dir.file("err.txt");
    unlink(out.c_str());
    unlink(err.c_str());
    ChildProcess child;
    if (!child.start(args, {}, out, err)) return o;
    o.exit_code = child.wait_exit(std::chrono::seconds(20));
    o.stderr_text = read_file(err);
    std::istringstream lines(read_file(out));
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    o.summary = nlohmann::json::parse(last, nullptr, false);
    return o;
}

class LauncherControlInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (access((binary_dir() + "/tools/launcher/qv-launcher").c_str(), X_OK) != 0)
            GTEST_SKIP() << "qv-launcher not built";
        ASSERT_GE(sodium_init(), 0);
        base_ = lease_.base();  // held by no other test process while this test runs
        ASSERT_NE(base_, 0);
        server_.bind_address = "127.0.0.1";
        server_.expected_token_sha256 = sha256_hex("open sesame");
        server_.on_control = [this](const std::string& name) {
            std::lock_guard<std::mutex> lock(mutex_);
            controls_.push_back(name);
        };
        server_.on_settings = [this](const SettingsChange& change) {
            std::lock_guard<std::mutex> lock(mutex_);
            bitrates_.push_back(change.bitrate);
        };
    }
    std::vector<std::string> common() const {
        return {"--port-base",       std::to_string(base_),
                "--audio-port",      "0",
                "--stats-interval",  "0",
                "--connect-timeout", "5"};
    }

    PortLease lease_{6};
    uint16_t base_ = 0;
    TcpControlServer server_;
    std::mutex mutex_;
    std::vector<std::string> controls_;
    std::vector<int32_t> bitrates_;
    TempDir dir_;
};

TEST_F(LauncherControlInterop, HandshakeAndControlMessages) {
    bool handshake_ok = false;
    std::thread agent([&] {
        handshake_ok = server_.accept_and_handshake(uint16_t(base_ + 3), {}, 10);
        if (handshake_ok) server_.start_async_read();
    });
    std::vector<std::string> args = common();
    for (const char* a : {"--token",
                          "open sesame",
                          "--codec",
                          "hevc",
                          "--width",
                          "1280",
                          "--height",
                          "720",
                          "--fps",
                          "30",
                          "--bitrate",
                          "9000",
                          "--caps",
                          "3",
                          "--media-timeout",
                          "1.6",
                          "--ping",
                          "--ping-interval",
                          "0.3",
                          "--request-idr-at",
                          "0.2",
                          "--set-bitrate",
                          "7000@0.4",
                          "--end-session"})
        args.push_back(a);
    Outcome o = run_launcher(dir_, args);
    agent.join();
    ASSERT_TRUE(handshake_ok) << server_.last_error;
    EXPECT_EQ(server_.codec, 1);
    EXPECT_EQ(server_.width, 1280);
    EXPECT_EQ(server_.height, 720);
    EXPECT_EQ(server_.fps, 30);
    EXPECT_EQ(server_.bitrate, 9000);
    EXPECT_EQ(server_.client_caps, 3u);
    EXPECT_EQ(server_.udp_ip, "127.0.0.1");

    // No agent media here: the run authenticates, talks, and reports that nothing was decoded.
    EXPECT_EQ(o.exit_code, 4) << o.stderr_text;
    ASSERT_TRUE(o.summary.is_object()) << o.stderr_text;
    EXPECT_EQ(o.summary["auth"]["result"], "ok");
    EXPECT_EQ(o.summary["auth"]["caps"], 0) << "the agent grants nothing";
    EXPECT_GE(o.summary["pongs"].get<int>(), 4);
    EXPECT_EQ(o.summary["pongs"], o.summary["pings_sent"]);
    EXPECT_EQ(o.summary["session_end"]["end_session_sent"], true);
    EXPECT_EQ(o.summary["session_end"]["how"], "no_media");
    // The reader thread ends once the launcher has gone.
    EXPECT_TRUE(wait_until([&] { return !server_.is_connected(); }, std::chrono::seconds(3)));
    server_.close();
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(controls_, (std::vector<std::string>{"request_idr", "end_session"}));
    EXPECT_EQ(bitrates_, std::vector<int32_t>{7000});
}

TEST_F(LauncherControlInterop, RefusedTokenEndsWithAuthFailure) {
    bool handshake_ok = true;
    std::thread agent([&] { handshake_ok = server_.accept_and_handshake(uint16_t(base_ + 3), {}, 10); });
    std::vector<std::string> args = common();
    for (const char* a : {"--token", "open sesamE", "--media-timeout", "3"}) args.push_back(a);
    Outcome o = run_launcher(dir_, args);
    agent.join();
    EXPECT_FALSE(handshake_ok);
    EXPECT_EQ(server_.last_error, "AUTH_REJECTED");
    EXPECT_EQ(o.exit_code, 3) << o.stderr_text;
    ASSERT_TRUE(o.summary.is_object());
    EXPECT_EQ(o.summary["auth"]["result"], "rejected");
    EXPECT_EQ(o.summary["frames_decoded"], 0);
}

}  // namespace
}  // namespace qv::test
