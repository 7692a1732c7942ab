// The platform backend dies during a rented session and comes back on the same port: the stream
// goes on undisturbed, and once the agent is connected again the reports reach the new backend.
#include <gtest/gtest.h>
#include <sodium.h>

#include <future>

#include "tests/e2e/agent_harness.h"
#include "tests/support/platform_backend.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PlatformBackend;

constexpr const char* kAgentToken = "pc-token-fault-81f3";
constexpr const char* kSession = "fault-1";

PlatformBackend::Setup backend_setup(uint16_t port) {
    PlatformBackend::Setup setup;
    setup.token = kAgentToken;
    setup.port = port;
    setup.scenario = {{"default", {{"actions", {{{"wait_for", "register"}}}}}}};
    return setup;
}

std::vector<json> of_session(const PlatformBackend& backend, const std::string& type) {
    std::vector<json> out;
    for (auto& m : backend.messages(type))
        if (m.value("session_id", "") == kSession) out.push_back(m);
    return out;
}

TEST(PlatformRestart, TheSessionGoesOnAndItsReportsArriveAfterTheReconnect) {
    if (std::string missing = missing_binaries(); !missing.empty())
        GTEST_SKIP() << "needs the built binaries: " << missing;
    if (std::string why = PlatformBackend::unavailable(); !why.empty()) GTEST_SKIP() << why;
    Agent agent;
    ASSERT_NE(agent.port_base(), 0) << "no free loopback port range";
    PlatformBackend first;
    ASSERT_TRUE(first.start(backend_setup(0))) << first.stderr_text();
    const uint16_t port = first.port();
    ASSERT_TRUE(agent.start({"--saas-url", first.url(), "--token", kAgentToken, "--capture", "synthetic",
                             "--no-input", "--reconnect-grace", "0"},
                            {"DISPLAY=", "WAYLAND_DISPLAY="}, "SaaS mode: waiting for prepare_session..."));
    ASSERT_TRUE(first.wait_for_messages("register", 1, 60s)) << agent.log();

    unsigned char master[32];
    randombytes_buf(master, sizeof master);
    char master_b64[64];
    sodium_bin2base64(master_b64, sizeof master_b64, master, sizeof master, sodium_base64_VARIANT_ORIGINAL);
    first.send({{"type", "prepare_session"},
                {"session_id", kSession},
                {"encryption_key", master_b64},
                {"session_token_sha256", sha256_hex(agent.token())},
                {"constraints", {{"resolution", "320x240"}, {"max_fps", 30}, {"bitrate_kbps", 2000}}}});
    ASSERT_TRUE(agent.wait_for_log(
        "TcpControlServer: listening on port " + std::to_string(agent.port_base() + 3), 30s));
    auto launcher = std::async(std::launch::async, [&] {
        return run_launcher(agent,
                            {"--width", "320", "--height", "240", "--fps", "30", "--bitrate", "2000",
                             "--duration", "24", "--end-session"},
                            150s);
    });
    ASSERT_TRUE(first.wait_for([&] { return !of_session(first, "session_ready").empty(); }, 60s))
        << agent.log();

    // The backend goes away mid-stream and a new one takes its port a few seconds later.
    first.stop();
    std::this_thread::sleep_for(3s);
    PlatformBackend second;
    ASSERT_TRUE(second.start(backend_setup(port))) << second.stderr_text();
    ASSERT_TRUE(second.wait_for_messages("register", 1, 60s)) << agent.log();
    // The session it missed is announced again, its statistics and its end follow.
    ASSERT_TRUE(second.wait_for([&] { return !of_session(second, "session_ready").empty(); }, 30s))
        << agent.log();
    const LauncherRun run = launcher.get();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(second.wait_for([&] { return !of_session(second, "session_ended").empty(); }, 30s))
        << agent.log();
    EXPECT_EQ(of_session(second, "session_ended").at(0)["reason"], "client_end_session");
    EXPECT_GE(of_session(second, "session_stats").size(), 1u) << "a 24 s stream reports every 10 s";
    EXPECT_TRUE(second.events("violation").empty());

    // Undisturbed: one session, ended by the launcher, with the whole stream decoded but its tail.
    EXPECT_EQ(agent.count_in_log("Session end (client_end_session)"), 1);
    const long long sent = frames_in_end_line(agent.log(), "client_end_session");
    const long long decoded = run.summary.value("frames_decoded", 0);
    std::cout << "platform restart: frames sent " << sent << ", decoded " << decoded << ", reports after the "
              << "reconnect: " << of_session(second, "session_ready").size() << " ready, "
              << of_session(second, "session_stats").size() << " stats, "
              << of_session(second, "session_ended").size() << " ended\n";
    EXPECT_GE(decoded, sent - 30) << "the stream was cut while the platform was away";
    EXPECT_EQ(agent.stop_and_collect_findings(), "");
}

}  // namespace
}  // namespace qv::e2e
