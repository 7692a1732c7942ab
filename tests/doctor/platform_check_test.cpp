// The doctor's platform check against the platform backend of the tests (python3-websockets on
// loopback): the right token, a wrong one, TLS with a good and a mismatched certificate, a
// running agent of this user (the backend must see no upgrade), and what stops it earlier.
#include "doctor/platform_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/unique_fd.h"
#include "doctor/report_texts.h"
#include "tests/support/platform_backend.h"
#include "tests/support/test_env.h"

namespace qv::doctor {
namespace {

using namespace std::chrono_literals;
using O = PlatformFinding::Outcome;

constexpr const char* kToken = "pc-token-doctor-4f1a";

PlatformCheckSetup setup_for(const test::PlatformBackend& backend, bool tls, const std::string& token,
                             const std::string& host = "127.0.0.1") {
    PlatformCheckSetup s;
    s.url = backend.url(tls, host);
    s.target = {true, host, backend.port(), tls, ""};
    s.token = token;
    s.panic_path = "";  // no agent runs
    s.step_timeout_ms = 10'000;
    return s;
}

// A listening socket where a running agent's stop channel would be.
UniqueFd listen_at(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0)
        return UniqueFd();
    return fd;
}

// A loopback server that answers every connection with a fixed text, for what no WebSocket
// server sends (a proxy that mangles the upgrade, another protocol on the port): it reads the
// request's head, writes `answer` and keeps the connection until the peer closes or `close_after`.
class CannedServer {
public:
    CannedServer(std::string answer, bool close_after)
        : answer_(std::move(answer)), close_after_(close_after) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), 4) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    uint16_t port() const { return port_; }
    std::string request() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

private:
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) continue;
            std::string head;
            char buffer[1024];
            while (head.find("\r\n\r\n") == std::string::npos && !stop.stop_requested()) {
                pollfd q{peer.get(), POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, size_t(n));
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                request_ = head;
            }
            if (!answer_.empty() && ::send(peer.get(), answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0)
                continue;
            if (close_after_) continue;
            while (!stop.stop_requested()) {  // until the doctor is done with it
                pollfd q{peer.get(), POLLIN, 0};
                if (::poll(&q, 1, 50) > 0 && ::recv(peer.get(), buffer, sizeof buffer, 0) <= 0) break;
            }
        }
    }

    std::string answer_;
    bool close_after_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::string request_;
    std::jthread thread_;
};

class DoctorPlatform : public testing::Test {
protected:
    void SetUp() override {
        if (std::string why = test::PlatformBackend::unavailable(); !why.empty()) GTEST_SKIP() << why;
    }
    void start(test::PlatformBackend& backend, const std::string& cert = "", const std::string& key = "") {
        test::PlatformBackend::Setup setup;
        setup.token = kToken;
        setup.cert = cert;
        setup.key = key;
        ASSERT_TRUE(backend.start(setup)) << backend.stderr_text();
    }
};

TEST_F(DoctorPlatform, TheRightTokenIsAcceptedAndAWrongOneRefused) {
    test::PlatformBackend backend;
    ASSERT_NO_FATAL_FAILURE(start(backend));
    const PlatformFinding good = check_platform(setup_for(backend, false, kToken));
    EXPECT_EQ(good.outcome, O::Accepted) << good.detail;
    EXPECT_EQ(good.http_status, 101);
    EXPECT_EQ(good.address, "127.0.0.1");
    EXPECT_EQ(good.verdict(), Verdict::Warn) << "ws:// carries the token in the clear";
    EXPECT_EQ(found_text(good, text::Lang::En),
              backend.url() +
                  " (127.0.0.1): DNS and TCP fine; the platform accepted the token, over ws:// without TLS")
        << "no TLS took place";
    EXPECT_EQ(backend.events("request").at(0)["headers"]["Host"],
              "127.0.0.1:" + std::to_string(backend.port()))
        << "the connector's Host header, with the port";
    ASSERT_TRUE(backend.wait_for([&] { return !backend.events("closed").empty(); }, 10s));
    EXPECT_EQ(backend.events("closed")[0].value("code", 0), 1000) << "the doctor says goodbye";
    EXPECT_TRUE(backend.messages().empty()) << "the doctor registers nothing";

    const PlatformFinding wrong = check_platform(setup_for(backend, false, "someone-elses-token"));
    EXPECT_EQ(wrong.outcome, O::TokenRefused);
    EXPECT_EQ(wrong.http_status, 403);
    EXPECT_EQ(wrong.verdict(), Verdict::Fail);
    EXPECT_EQ(backend.events("request").size(), 2u);
}

// What a server answers that is no accepted upgrade: the doctor reports it as that, never as a
// token the platform accepted, and says what to check.
TEST_F(DoctorPlatform, A426A403AndAPlainServerBehindWss) {
    // A 426 whose head and body hold both "101" and "pgrade".
    const nlohmann::json upgrade_required = {
        {"status", 426},
        {"headers", {{"Upgrade", "websocket"}, {"X-Note", "101 Switching Protocols expected"}}},
        {"body", "Upgrade Required: this endpoint wants 101 Switching Protocols. " + std::string(3000, 'x')}};
    struct Case {
        const char* name;
        nlohmann::json plan;
        bool url_tls;  // the backend itself serves plain ws:// in every case
        O outcome;
        int http_status;
        const char* found;  // in the English report line
        const char* fix;
    } const kCases[] = {
        {"426 Upgrade Required with a long body", upgrade_required, false, O::Rejected, 426,
         ": the platform answered HTTP 426 instead of the upgrade", "Check SAAS_URL"},
        {"403 Forbidden",
         {{"status", 403}},
         false,
         O::TokenRefused,
         403,
         ": the platform answered HTTP 403: token refused",
         "put the agent token the platform issued for this PC"},
        {"a plain server behind wss://", nlohmann::json::object(), true, O::NotTls, 0,
         ": the server does not speak TLS on that port", "Check the port in SAAS_URL"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::PlatformBackend backend;
        test::PlatformBackend::Setup setup;
        setup.token = kToken;
        setup.scenario = {{"default", c.plan}};
        ASSERT_TRUE(backend.start(setup)) << backend.stderr_text();
        const PlatformFinding f = check_platform(setup_for(backend, c.url_tls, kToken));
        EXPECT_EQ(f.outcome, c.outcome) << f.detail;
        EXPECT_EQ(f.http_status, c.http_status);
        EXPECT_EQ(f.verdict(), Verdict::Fail);
        const std::string found = found_text(f, text::Lang::En);
        EXPECT_NE(found.find(c.found), std::string::npos) << found;
        EXPECT_EQ(found.find("accepted"), std::string::npos) << found;
        EXPECT_EQ(found.find("wrong version number"), std::string::npos) << found;
        const std::string fix = fix_text(f, text::Lang::En);
        EXPECT_NE(fix.find(c.fix), std::string::npos) << fix;
        EXPECT_EQ(fix.find("cabinet"), std::string::npos) << fix;
        EXPECT_EQ(fix.find("certificate"), std::string::npos) << fix;
        if (c.outcome != O::NotTls) {
            ASSERT_EQ(backend.events("request").size(), 1u);
            EXPECT_EQ(backend.events("request")[0]["headers"]["Host"],
                      "127.0.0.1:" + std::to_string(backend.port()))
                << "the connector's Host header";
        }
    }
}

// Answers no WebSocket server gives: a 101 a proxy mangled, another protocol, silence, a hang-up.
TEST(DoctorPlatformCanned, WhatIsNoUpgradeIsToldApart) {
    using Flaw = UpgradeOutcome::Flaw;
    struct Case {
        const char* name;
        std::string answer;
        bool close_after;
        int step_timeout_ms;
        O outcome;
        Flaw flaw;
        const char* found;
    } const kCases[] = {
        {"a 101 without the accept key",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false,
         10'000, O::NotWebSocket, Flaw::AcceptKeyMissing, "answered 101 without Sec-WebSocket-Accept"},
        {"a 101 with another key's accept",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         false, 10'000, O::NotWebSocket, Flaw::AcceptKeyWrong, "that does not match the request"},
        {"a 101 to another protocol", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", false,
         10'000, O::NotWebSocket, Flaw::NoUpgradeHeader, "without Upgrade: websocket"},
        {"a 200 whose body names 101 and Upgrade",
         "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n101 Switching Protocols, please Upgrade", false,
         10'000, O::Rejected, Flaw::None, "answered HTTP 200 instead of the upgrade"},
        // Another protocol greets first and then waits: told by its first bytes, not the timeout.
        {"an SSH server", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", false, 60'000, O::NotHttp, Flaw::None,
         "does not answer in HTTP"},
        {"a hang-up after the request", "", true, 10'000, O::UpgradeCut, Flaw::None,
         "closed the connection during the WebSocket upgrade"},
        {"silence", "", false, 1'000, O::NoAnswer, Flaw::None, "no complete answer within 1 s"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CannedServer server(c.answer, c.close_after);
        ASSERT_NE(server.port(), 0);
        PlatformCheckSetup setup;
        setup.url = "ws://127.0.0.1:" + std::to_string(server.port());
        setup.target = {true, "127.0.0.1", server.port(), false, ""};
        setup.token = kToken;
        setup.step_timeout_ms = c.step_timeout_ms;
        const PlatformFinding f = check_platform(setup);
        EXPECT_EQ(f.outcome, c.outcome) << f.detail;
        EXPECT_EQ(f.flaw, c.flaw);
        EXPECT_EQ(f.verdict(), Verdict::Fail);
        const std::string found = found_text(f, text::Lang::En);
        EXPECT_NE(found.find(c.found), std::string::npos) << found;
        EXPECT_NE(server.request().find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
                  std::string::npos)
            << server.request();
    }
}

TEST_F(DoctorPlatform, TlsWithATrustedCertificateAndWithOneForAnotherName) {
    if (std::string why = test::TestCertificates::unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    test::TestCertificates certs;
    ASSERT_TRUE(certs.make(dir.path()));
    setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    struct Case {
        const char* name;
        std::string cert, key;
        O outcome;
        const char* detail;
    } const kCases[] = {
        {"a certificate for localhost", certs.cert, certs.key, O::Accepted, ""},
        {"a certificate for another name", certs.other_name_cert, certs.other_name_key, O::TlsFailed,
         "(hostname mismatch)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::PlatformBackend backend;
        ASSERT_NO_FATAL_FAILURE(start(backend, c.cert, c.key));
        const PlatformFinding f = check_platform(setup_for(backend, true, kToken, "localhost"));
        EXPECT_EQ(f.outcome, c.outcome) << f.detail;
        EXPECT_NE(f.detail.find(c.detail), std::string::npos) << f.detail;
        EXPECT_EQ(f.verdict(), c.outcome == O::Accepted ? Verdict::Ok : Verdict::Fail);
        if (c.outcome == O::TlsFailed) {
            EXPECT_TRUE(backend.events("request").empty());
        }
    }
    unsetenv("SSL_CERT_FILE");
}

// Its stop channel answers: the running agent keeps its link, the token is not sent.
TEST_F(DoctorPlatform, ARunningAgentKeepsItsLinkTheBackendSeesNoUpgrade) {
    test::PlatformBackend backend;
    ASSERT_NO_FATAL_FAILURE(start(backend));
    test::TempDir dir;
    const std::string panic = dir.file("quovia-agent-panic.sock");
    UniqueFd agent = listen_at(panic);
    ASSERT_TRUE(agent.valid());
    PlatformCheckSetup setup = setup_for(backend, false, kToken);
    setup.panic_path = panic;
    const PlatformFinding f = check_platform(setup);
    EXPECT_EQ(f.outcome, O::AgentRunning);
    EXPECT_EQ(f.verdict(), Verdict::Warn);
    // Give a stray upgrade the time to show up in the record before saying there was none.
    std::this_thread::sleep_for(test::scheduling_slack(300ms));
    EXPECT_TRUE(backend.events("request").empty()) << "an upgrade reached the platform";
    EXPECT_EQ(backend.connections(), 0);

    setup.panic_path = dir.file("nobody-here.sock");
    setup.token.clear();
    EXPECT_EQ(check_platform(setup).outcome, O::NoToken);
    std::this_thread::sleep_for(test::scheduling_slack(300ms));
    EXPECT_TRUE(backend.events("request").empty()) << "an upgrade without a token";
}

TEST(DoctorPlatformOffline, StandaloneABadUrlAndNoTcp) {
    // Standalone needs the launchers' token hash, or every launcher is refused.
    PlatformCheckSetup standalone;
    EXPECT_EQ(check_platform(standalone).outcome, O::StandaloneWithoutHash);
    EXPECT_EQ(check_platform(standalone).verdict(), Verdict::Fail);
    standalone.token_sha256 = std::string(64, 'a');
    EXPECT_EQ(check_platform(standalone).outcome, O::Standalone);
    EXPECT_EQ(check_platform(standalone).verdict(), Verdict::Warn);

    PlatformCheckSetup bad;
    bad.url = "http://x";
    bad.target = {false, "", 0, false, "option '--saas-url' needs ws://host[:port] or wss://host[:port], not 'http://x'"};
    const PlatformFinding bad_url = check_platform(bad);
    EXPECT_EQ(bad_url.outcome, O::BadUrl);
    EXPECT_EQ(bad_url.detail, bad.target.error);

    test::RefusingPort refusing;
    PlatformCheckSetup closed;
    closed.url = "ws://127.0.0.1:" + std::to_string(refusing.port());
    closed.target = {true, "127.0.0.1", refusing.port(), false, ""};
    closed.token = kToken;
    const PlatformFinding no_tcp = check_platform(closed);
    EXPECT_EQ(no_tcp.outcome, O::NoTcp);
    EXPECT_EQ(no_tcp.detail, "Connection refused");
    EXPECT_EQ(no_tcp.verdict(), Verdict::Fail);
}

}  // namespace
}  // namespace qv::doctor
