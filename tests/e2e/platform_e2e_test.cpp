// The agent binary in platform mode: the python platform backend rents the PC out, the
// reference launcher plays, and the reports come back.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "tests/e2e/agent_harness.h"
#include "tests/e2e/platform_session.h"
#include "tests/support/platform_backend.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PlatformBackend;

constexpr const char* kAgentToken = "pc-token-e2e-5d1c";

class PlatformE2E : public testing::Test {
protected:
    void SetUp() override {
        if (std::string missing = missing_binaries(); !missing.empty())
            GTEST_SKIP() << "needs the built binaries: " << missing;
        if (std::string why = PlatformBackend::unavailable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_NE(agent_.port_base(), 0) << "no port lease";
        PlatformBackend::Setup setup;
        setup.token = kAgentToken;
        setup.scenario = {{"default", {{"actions", {{{"wait_for", "register"}}}}}}};
        ASSERT_TRUE(backend_.start(setup)) << backend_.stderr_text();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        EXPECT_EQ(agent_.stop_and_collect_findings(), "");
        if (HasFailure())
            std::cerr << "---- agent log ----\n" << agent_.log() << "---- end of agent log ----\n";
    }

    std::vector<json> session_messages(const std::string& type, const std::string& id) {
        std::vector<json> out;
        for (auto& m : backend_.messages(type))
            if (m.value("session_id", "") == id) out.push_back(m);
        return out;
    }
    double arrival(const std::string& type, const std::string& id) {
        for (auto& r : backend_.events("message"))
            if (r["json"].is_object() && r["json"].value("type", "") == type &&
                r["json"].value("session_id", "") == id)
                return r["t"];
        return -1;
    }

    PlatformBackend backend_;
    Agent agent_;
};

TEST_F(PlatformE2E, RentedSessionsReportReadyStatsAndTheirEnd) {
    ASSERT_TRUE(agent_.start({"--saas-url", backend_.url() + "/ignored/path", "--token", kAgentToken,
                              "--capture", "synthetic", "--no-input", "--reconnect-grace", "0"},
                             {"DISPLAY=", "WAYLAND_DISPLAY="}, "SaaS mode: waiting for prepare_session..."));
    ASSERT_TRUE(backend_.wait_for_messages("register", 1, 60s)) << agent_.log();
    EXPECT_TRUE(backend_.events("violation").empty()) << backend_.events("violation")[0].dump();
    EXPECT_EQ(backend_.events("request").at(0)["path"], "/agent/connect");
    json reg = backend_.messages("register").at(0);
    EXPECT_EQ(reg["port_base"], agent_.port_base());
    EXPECT_EQ(reg["supported_codecs"], json::parse(R"(["h264","hevc"])"));
    EXPECT_EQ(reg["max_resolution"], "1920x1080");
    EXPECT_EQ(reg["max_fps"], 60);
    EXPECT_GT(reg["ram_mb"].get<int>(), 0);
    EXPECT_EQ(agent_.count_in_log("[WARN ] SaaS: ws://127.0.0.1:" + std::to_string(backend_.port()) +
                                  " — PLAINTEXT WebSocket (no TLS)"),
              1);
    EXPECT_EQ(agent_.count_in_log("[INFO ] sysinfo: cpu='"), 1);

    // Session 1: the launcher streams 12 s and ends the session itself.
    MasterKey key1;
    const std::string listening =
        "TcpControlServer: listening on port " + std::to_string(agent_.port_base() + 3);
    backend_.send(prepare_session("e2e-1", key1, sha256_hex(agent_.token())));
    ASSERT_TRUE(agent_.wait_for_log(listening, 30s));
    LauncherRun run = run_launcher(agent_,
                                   {"--width", "320", "--height", "240", "--fps", "30", "--bitrate", "2000",
                                    "--duration", "12", "--end-session"},
                                   120s);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const json& s = run.summary;
    EXPECT_GT(s.value("frames_decoded", 0), 0);
    // The launcher derives nothing: it reports what it was given, and that is what the master key gives.
    EXPECT_EQ(s["keys"]["video"], key1.derived_fingerprint(1, "qvvideo1"));
    EXPECT_EQ(s["keys"]["audio"], key1.derived_fingerprint(2, "qvaudio1"));
    EXPECT_EQ(s["keys"]["input"], key1.derived_fingerprint(3, "qvinput1"));

    ASSERT_TRUE(backend_.wait_for([&] { return !session_messages("session_ended", "e2e-1").empty(); }, 30s))
        << agent_.log();
    auto ready = session_messages("session_ready", "e2e-1");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]["public_ip"], "0.0.0.0");
    EXPECT_EQ(ready[0]["ports"], json({{"video", agent_.port_base()},
                                       {"audio", agent_.port_base() + 1},
                                       {"input", agent_.port_base() + 2}}));
    auto stats = session_messages("session_stats", "e2e-1");
    ASSERT_GE(stats.size(), 1u) << "a 12 s stream reports once after 10 s";
    EXPECT_GE(arrival("session_stats", "e2e-1") - arrival("session_ready", "e2e-1"), 9.9);
    EXPECT_GT(stats[0]["fps"].get<double>(), 0.0);
    EXPECT_EQ(stats[0]["bitrate_kbps"], 2000.0);
    EXPECT_GE(stats[0]["uptime_sec"].get<double>(), 10.0);
    EXPECT_TRUE(stats[0]["latency_ms"].is_number());
    EXPECT_TRUE(stats[0]["packet_loss_pct"].is_number());
    auto ended = session_messages("session_ended", "e2e-1").at(0);
    EXPECT_EQ(ended["reason"], "client_end_session");
    EXPECT_GE(ended["duration_sec"].get<int>(), 11);

    // Session 2: the platform terminates it while the launcher still plays.
    MasterKey key2;
    backend_.send(prepare_session("e2e-2", key2, sha256_hex(agent_.token())));
    ASSERT_TRUE(agent_.wait_for_log(listening, 30s, 2));
    auto second = std::async(std::launch::async, [&] {
        return run_launcher(agent_, {"--width", "320", "--height", "240", "--fps", "30", "--duration", "60"},
                            120s);
    });
    ASSERT_TRUE(backend_.wait_for([&] { return !session_messages("session_ready", "e2e-2").empty(); }, 60s));
    backend_.send({{"type", "terminate_session"}, {"session_id", "e2e-2"}});
    ASSERT_TRUE(backend_.wait_for([&] { return !session_messages("session_ended", "e2e-2").empty(); }, 30s))
        << agent_.log();
    EXPECT_EQ(session_messages("session_ended", "e2e-2").at(0)["reason"], "saas_terminated");
    EXPECT_EQ(agent_.count_in_log("[WARN ] SaaS terminate_session e2e-2 (saas_terminated)"), 1);
    EXPECT_EQ(agent_.count_in_log("Session end (saas_terminated)"), 1);
    LauncherRun run2 = second.get();
    EXPECT_EQ(run2.summary["keys"]["video"], key2.derived_fingerprint(1, "qvvideo1"));
    EXPECT_EQ(run2.summary["session_end"]["how"], "agent_closed");
    EXPECT_EQ(agent_.count_in_log("SaaS: waiting for next prepare_session..."), 2);

    agent_.signal(SIGTERM);
    EXPECT_EQ(agent_.wait_exit(30s), 0);
    const std::string log = agent_.log();
    EXPECT_NE(log.find("[INFO ] SaasConnector: stopped"), std::string::npos);
    EXPECT_NE(log.find("[INFO ] quovia-agent stopped\n"), std::string::npos);
    for (const std::string& secret : {std::string(kAgentToken), key1.base64, key1.hex, key2.base64, key2.hex})
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log: " << secret;
    const std::string err = test::read_file(agent_.dir().file("agent.err"));
    EXPECT_EQ(err.find(kAgentToken), std::string::npos);
}

TEST_F(PlatformE2E, AWrongAgentTokenIsRefusedAndRetried) {
    ASSERT_TRUE(agent_.start({"--saas-url", backend_.url(), "--token", "not-the-pc-token", "--no-input"}, {},
                             "SaaS mode: waiting for prepare_session..."));
    ASSERT_TRUE(backend_.wait_for([&] { return backend_.events("rejected").size() >= 2; }, 60s))
        << agent_.log();
    EXPECT_EQ(backend_.events("rejected").at(0)["status"], 403);
    EXPECT_EQ(backend_.connections(), 0);
    EXPECT_TRUE(
        agent_.wait_for_log("[ERROR] SaasConnector: WS handshake rejected: HTTP/1.1 403 Forbidden", 10s));
    EXPECT_EQ(agent_.count_in_log("not-the-pc-token"), 0);
}

}  // namespace
}  // namespace qv::e2e
