// run_session in-process against a minimal launcher: a TCP auth line, a 1-byte probe, then
// silence or a closed connection. The real control server, senders, encoder and capture run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/process_flags.h"
#include "core/unique_fd.h"
#include "session/session.h"
#include "status/board.h"
#include "tests/capture/portal_peers.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::string sha256_hex(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Connects (retrying while the agent starts listening), sends the auth line, reads one line back.
UniqueFd handshake(uint16_t port, const std::string& token, std::string& reply) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a = loopback(port);
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        std::string auth = R"({"type":"auth","token":")" + token +
                           R"(","width":320,"height":180,"fps":30})"
                           "\n";
        if (send(fd.get(), auth.data(), auth.size(), MSG_NOSIGNAL) != ssize_t(auth.size())) return {};
        timeval tv{5, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c = 0;
        while (recv(fd.get(), &c, 1, 0) == 1 && c != '\n') reply += c;
        return fd;
    }
    return {};
}

class RunSessionTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        base_ = ports_.base();
        ASSERT_NE(base_, 0) << "no port lease";
        settings_.port_base = base_;
        settings_.capture.mode = "synthetic";
        settings_.reconnect_grace_s = 0;
        token_sha256_ = sha256_hex(token_);
    }

    std::future<std::string> start(const std::atomic<bool>* stop = nullptr) {
        return std::async(std::launch::async, [this, stop] {
            return run_session(settings_, "", nullptr, {}, token_sha256_, stop, &duration_);
        });
    }

    // A lease, not a port that was free a moment ago: the session binds its UDP ports late.
    test::PortLease ports_{6};
    uint16_t base_ = 0;
    std::string token_ = "a-session-token";
    SessionSettings settings_;
    std::string token_sha256_;  // the launcher's token, as a standalone agent is given it
    std::atomic<uint32_t> duration_{777};  // the caller's value, to see whether it was touched
};

TEST_F(RunSessionTest, SetUpFailuresLeaveTheDurationUntouched) {
    struct Case {
        const char* name;
        int taken_offset;  // -1: none
        bool tcp;
        bool stop_at_once;
        std::string reason;
    } const kCases[] = {
        {"control port taken", 3, true, false, "bind_failed:" + std::to_string(base_ + 3)},
        {"input port taken", 2, false, false, "bind_failed:" + std::to_string(base_ + 2)},
        {"video source port taken", 4, false, false, "bind_failed:" + std::to_string(base_ + 4)},
        {"platform stop while waiting for the launcher", -1, false, true, "handshake_failed:SESSION_ABORTED"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        UniqueFd holder;
        if (c.taken_offset >= 0) {
            holder.reset(socket(AF_INET, c.tcp ? SOCK_STREAM : SOCK_DGRAM, 0));
            int one = 1;  // earlier users of this leased port may have left TIME_WAIT connections
            if (c.tcp) setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a = loopback(uint16_t(base_ + c.taken_offset));
            ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            if (c.tcp) {
                ASSERT_EQ(listen(holder.get(), 1), 0);
            }
        }
        // A stop flag comes with a platform session only: this PC is rented, not standalone.
        settings_.standalone = !c.stop_at_once;
        std::atomic<bool> stop{c.stop_at_once};
        auto result = start(&stop);
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(result.get(), c.reason);
        EXPECT_EQ(duration_.load(), 777u);
        if (c.taken_offset < 0) continue;
        // Found before any launcher was let in, with the program that holds the port.
        const std::string port = std::to_string(base_ + c.taken_offset);
        EXPECT_TRUE(log.contains(std::string("Session: ") + (c.tcp ? "TCP " : "UDP ") + port)) << log.text();
        EXPECT_TRUE(log.contains("is taken by pid " + std::to_string(getpid()) + " (")) << log.text();
        EXPECT_FALSE(log.contains("TcpControlServer: listening")) << log.text();
        const status::Snapshot snap = status::board().snapshot();
        EXPECT_TRUE(snap.alert(status::Alert::PortBusy));
        EXPECT_EQ(snap.alert_port, base_ + c.taken_offset);
    }
}

TEST_F(RunSessionTest, LauncherThatDropsWithoutGraceEndsWithDisconnectAndADuration) {
    test::LogCapture log;
    auto result = start();
    std::string reply;
    UniqueFd control = handshake(uint16_t(base_ + 3), token_, reply);
    ASSERT_TRUE(control) << "no handshake";
    EXPECT_NE(reply.find(R"("type":"session_ready")"), std::string::npos) << reply;

    // A legacy 1-byte probe from the launcher's address locks the media destination at once.
    UniqueFd media(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in here = loopback(0);
    ASSERT_EQ(bind(media.get(), reinterpret_cast<sockaddr*>(&here), sizeof here), 0);
    sockaddr_in agent_video = loopback(uint16_t(base_ + 4));
    const uint8_t probe = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            sendto(media.get(), &probe, 1, 0, reinterpret_cast<sockaddr*>(&agent_video), sizeof agent_video);
            return log.contains("legacy (1-byte) probe received");
        },
        5s, 50ms));
    ASSERT_TRUE(test::wait_until([&] { return log.contains("Streaming: H.264 320x180@30fps"); }, 10s));
    std::this_thread::sleep_for(1200ms);
    control.reset();  // the launcher goes away; no grace

    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), "disconnect");
    // Whole seconds of streaming: about 1.2 s plus the time to notice the closed connection.
    EXPECT_GE(duration_.load(), 1u);
    EXPECT_LE(duration_.load(), 2u);
    EXPECT_EQ(log.count("Session end (disconnect): "), 1);
    EXPECT_FALSE(log.contains("holding the session"));
}

TEST_F(RunSessionTest, ShutdownDuringTheStreamWins) {
    test::LogCapture log;
    auto result = start();
    std::string reply;
    UniqueFd control = handshake(uint16_t(base_ + 3), token_, reply);
    ASSERT_TRUE(control);
    // No probe: the agent waits its five seconds, then streams to the TCP peer's address.
    ASSERT_TRUE(test::wait_until([&] { return log.contains("Streaming: "); }, 15s));
    shutdown_flag = true;
    auto status = result.wait_for(5s);
    shutdown_flag = false;
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(result.get(), "shutdown");
    EXPECT_TRUE(log.contains("UdpSender: no valid probe within 5s — using TCP-derived endpoint"));
    EXPECT_EQ(duration_.load(), 0u);  // stopped within the first second of streaming
}

// Standalone, the wait for a launcher has no deadline; the agent's stop ends it as an ordinary
// shutdown, not as a failed handshake.
TEST_F(RunSessionTest, StandaloneWaitsUntilStoppedAndTheStopIsNoFailedHandshake) {
    test::LogCapture log;
    auto result = start();
    ASSERT_TRUE(test::wait_until([&] { return log.contains("waiting for client (no accept deadline)"); }, 5s))
        << log.text();
    std::this_thread::sleep_for(200ms);
    shutdown_flag = true;
    auto status = result.wait_for(5s);
    shutdown_flag = false;
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(result.get(), "shutdown");
    EXPECT_EQ(log.count("[INFO ] TcpControlServer: accept aborted"), 1) << log.text();
    EXPECT_FALSE(log.contains("[WARN ]")) << log.text();
    EXPECT_FALSE(log.contains("[ERROR]")) << log.text();
}

// Each launcher refused for its token is counted on the Board; a wrong token (rather than no
// hash to check it against) raises the LauncherRefused alert, once, with the count in its text.
TEST_F(RunSessionTest, LaunchersRefusedForTheirTokenAreCountedOnTheBoard) {
    struct Case {
        const char* name;
        bool hash_set;
        bool alert;
    } const kCases[] = {{"a wrong token", true, true}, {"no hash to check", false, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        status::Board& b = status::board();
        b.alert_cleared(status::Alert::LauncherRefused);
        const status::Snapshot before = b.snapshot();
        const uint64_t seq_before = before.events.empty() ? 0 : before.events.back().seq;
        token_sha256_ = c.hash_set ? sha256_hex(token_) : "";
        test::LogCapture log;
        auto result = start();
        for (int i = 0; i < 2; ++i) {
            std::string reply;
            UniqueFd refused = handshake(uint16_t(base_ + 3), "not-the-token", reply);
            ASSERT_TRUE(refused);
            EXPECT_EQ(reply, "");
        }
        ASSERT_TRUE(test::wait_until(
            [&] { return b.snapshot().launchers_refused == before.launchers_refused + 2; }, 5s))
            << b.snapshot().launchers_refused;
        const status::Snapshot after = b.snapshot();
        EXPECT_EQ(after.alert(status::Alert::LauncherRefused), c.alert);
        const auto raised =
            std::count_if(after.events.begin(), after.events.end(), [&](const status::Event& e) {
                return e.seq > seq_before && e.kind == status::EventKind::AlertRaised &&
                       e.alert == uint8_t(status::Alert::LauncherRefused);
            });
        EXPECT_EQ(raised, c.alert ? 1 : 0);
        shutdown_flag = true;
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        shutdown_flag = false;
        EXPECT_EQ(result.get(), "shutdown");
    }
}

// A launcher past its handshake with the media destination locked by a probe, streaming.
class StreamingLauncher {
public:
    bool connect(uint16_t base, const std::string& token, test::LogCapture& log) {
        std::string reply;
        control_ = handshake(uint16_t(base + 3), token, reply);
        if (!control_ || reply.find(R"("type":"session_ready")") == std::string::npos) return false;
        media_.reset(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in here = loopback(0);
        if (bind(media_.get(), reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) return false;
        sockaddr_in agent_video = loopback(uint16_t(base + 4));
        const uint8_t probe = 0;
        return test::wait_until(
                   [&] {
                       sendto(media_.get(), &probe, 1, 0, reinterpret_cast<sockaddr*>(&agent_video),
                              sizeof agent_video);
                       return log.contains("legacy (1-byte) probe received");
                   },
                   5s, 50ms) &&
               test::wait_until([&] { return log.contains("Streaming: "); }, 15s);
    }
    bool send_line(const std::string& line) {
        const std::string l = line + "\n";
        return send(control_.get(), l.data(), l.size(), MSG_NOSIGNAL) == ssize_t(l.size());
    }
    void drop() { control_.reset(); }

private:
    UniqueFd control_;
    UniqueFd media_;
};

// A launcher that comes back with a wrong token during the hold is turned away, and the hold goes
// on: the player's own reconnect, a moment later, resumes the session.
TEST_F(RunSessionTest, AWrongTokenDuringTheHoldIsRefusedAndTheHoldGoesOn) {
    settings_.reconnect_grace_s = 10;
    test::LogCapture log;
    auto result = start();
    StreamingLauncher player;
    ASSERT_TRUE(player.connect(base_, token_, log)) << log.text();
    player.drop();
    ASSERT_TRUE(
        test::wait_until([&] { return log.contains("Session: launcher lost — holding the session"); }, 5s));

    std::string refused_reply;
    UniqueFd intruder = handshake(uint16_t(base_ + 3), "not-the-token", refused_reply);
    ASSERT_TRUE(intruder) << "could not reach the agent during the hold";
    EXPECT_EQ(refused_reply, "") << "the wrong token got an answer";
    ASSERT_TRUE(test::wait_until([&] { return log.contains("session token verification FAILED"); }, 5s));
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout) << "the refusal ended the session";

    std::string reply;
    UniqueFd back = handshake(uint16_t(base_ + 3), token_, reply);
    ASSERT_TRUE(back);
    EXPECT_NE(reply.find(R"("type":"session_ready")"), std::string::npos) << reply;
    ASSERT_TRUE(test::wait_until(
        [&] { return log.contains("Session: launcher reconnected — resuming with an IDR"); }, 5s));
    const std::string end = R"({"type":"end_session"})"
                            "\n";
    ASSERT_EQ(send(back.get(), end.data(), end.size(), MSG_NOSIGNAL), ssize_t(end.size()));
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), "client_end_session");
    EXPECT_EQ(log.count("session token verification FAILED"), 1);
    EXPECT_FALSE(log.contains("no reconnect within"));
}

// "stats" over the control connection set the session's round trip and loss, which the stream
// shows on the status board.
TEST_F(RunSessionTest, LauncherStatisticsOverTcpReachTheSession) {
    test::LogCapture log;
    auto result = start();
    StreamingLauncher player;
    ASSERT_TRUE(player.connect(base_, token_, log)) << log.text();
    ASSERT_TRUE(
        player.send_line(R"({"type":"stats","rtt_ms":37.5,"packet_loss_pct":4.25,"decoded_fps":30})"));
    // The board's figures are refreshed every 2 s.
    const bool shown = test::wait_until(
        [] {
            const status::Snapshot s = status::board().snapshot();
            return s.latency_ms == 37.5 && s.loss_pct == 4.25;
        },
        6s);
    const status::Snapshot s = status::board().snapshot();
    EXPECT_TRUE(shown) << "latency " << s.latency_ms << " ms, loss " << s.loss_pct << " %";
    ASSERT_TRUE(player.send_line(R"({"type":"end_session"})"));
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), "client_end_session");
}

TEST_F(RunSessionTest, APlatformStopEndsThePortalsDialogWait) {
    test::SessionBus bus;
    if (!bus.start()) GTEST_SKIP() << bus.error();
    test::PortalStandIn portal;
    if (!portal.start(bus, "", {.silent = {"Start"}})) GTEST_SKIP() << portal.error();
    test::TempDir config;
    test::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    test::ScopedEnv config_env("XDG_CONFIG_HOME", config.path().c_str());
    test::ScopedEnv timeout_env("QV_PORTAL_TIMEOUT_MS", "120000");
    test::ScopedEnv display_env("DISPLAY", nullptr);
    settings_.capture.mode = "portal";
    test::LogCapture log;
    std::atomic<bool> stop{false};
    auto result = start(&stop);
    std::string reply;
    UniqueFd control = handshake(uint16_t(base_ + 3), token_, reply);
    ASSERT_TRUE(control);
    ASSERT_TRUE(test::wait_until([&] { return !portal.calls_of("Start").empty(); }, 20s)) << log.text();
    stop = true;
    // Not the two minutes of the dialog: the stop ends the wait, the fallbacks and the probe wait.
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), "saas_terminated");
    EXPECT_EQ(log.count("[INFO ] PortalCapture: stopped while waiting for the portal"), 1) << log.text();
    EXPECT_FALSE(log.contains("no Response for"));
}

}  // namespace
}  // namespace qv
