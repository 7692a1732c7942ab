// The doctor's platform check against the platform backend of the tests (python3-websockets on
// loopback): the right token, a wrong one, TLS with a good and a mismatched certificate, a
// running agent of this user (the backend must see no upgrade), and what stops it earlier.
#include "doctor/platform_check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include "core/unique_fd.h"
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
    ASSERT_TRUE(backend.wait_for([&] { return !backend.events("closed").empty(); }, 10s));
    EXPECT_EQ(backend.events("closed")[0].value("code", 0), 1000) << "the doctor says goodbye";
    EXPECT_TRUE(backend.messages().empty()) << "the doctor registers nothing";

    const PlatformFinding wrong = check_platform(setup_for(backend, false, "someone-elses-token"));
    EXPECT_EQ(wrong.outcome, O::TokenRefused);
    EXPECT_EQ(wrong.http_status, 403);
    EXPECT_EQ(wrong.verdict(), Verdict::Fail);
    EXPECT_EQ(backend.events("request").size(), 2u);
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
    PlatformCheckSetup standalone;
    EXPECT_EQ(check_platform(standalone).outcome, O::Standalone);

    PlatformCheckSetup bad;
    bad.url = "http://x";
    bad.target = {false, "", 0, false, "--saas-url must start with ws:// or wss:// ('http://x')"};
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

TEST(DoctorPlatformOffline, TheStatusOfAnHttpAnswer) {
    struct Case {
        const char* head;
        int status;
    } const kCases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\n", 101},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", 403},
        {"HTTP/1.0 503\r\n", 503},
        {"HTTP/1.1 40", 0},
        {"SSH-2.0-OpenSSH\r\n", 0},
        {"HTTP/1.1 4x3 Odd\r\n", 0},
    };
    for (const auto& c : kCases) EXPECT_EQ(http_status_of(c.head), c.status) << c.head;
}

}  // namespace
}  // namespace qv::doctor
