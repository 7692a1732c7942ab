// The platform link over a real link between two network namespaces: the backend's host drops
// off the network without a FIN (every packet dropped), and a resolver whose packets vanish.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/e2e/agent_harness.h"
#include "tests/e2e/platform_session.h"
#include "tests/fault/impaired_link.h"
#include "tests/support/platform_backend.h"

namespace qv::fault {
namespace {

using namespace std::chrono_literals;
using e2e::Agent;
using nlohmann::json;
using test::PlatformBackend;

constexpr const char* kAgentToken = "pc-token-link-4e21";

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Polls the agent's log (every 20 ms) and answers the monotonic time the line first showed.
// Waits for the line, and gives the time it carries (the local time of day, in microseconds):
// the agent's own moment, not when a busy test got round to looking.
bool wait_for_line(const Agent& agent, const std::string& line, std::chrono::seconds timeout,
                   int64_t& line_time_of_day_us, int times = 1) {
    if (!test::wait_until([&] { return agent.count_in_log(line) >= times; }, timeout, 20ms)) return false;
    const std::vector<int64_t> at = e2e::line_times_us(agent.log(), line);
    if (at.size() < size_t(times)) return false;
    line_time_of_day_us = at[size_t(times) - 1];
    return true;
}

class PlatformLink : public testing::Test {
protected:
    void SetUp() override {
        if (std::string missing = e2e::missing_binaries(); !missing.empty())
            GTEST_SKIP() << "needs the built binaries: " << missing;
        if (std::string why = PlatformBackend::unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (std::string why = ImpairedLink::unavailable_reason({}); !why.empty()) GTEST_SKIP() << why;
    }
    void expect_clean(Agent& agent) {
        EXPECT_EQ(agent.stop_and_collect_findings(), "");
        if (HasFailure()) std::cerr << "---- agent log ----\n" << agent.log() << "---- end of agent log ----\n";
    }
};

TEST_F(PlatformLink, ACutWithoutFinIsNoticedTheLinkComesBackAndTheNextSessionIsServed) {
    ImpairedLink link({});
    ASSERT_TRUE(link.ok()) << link.error();
    PlatformBackend backend;
    PlatformBackend::Setup setup;
    setup.token = kAgentToken;
    setup.host = ImpairedLink::kLauncherIp;
    setup.command_prefix = link.launcher_command_prefix();
    setup.scenario = {{"default", {{"actions", {{{"wait_for", "register"}}}}}}};
    ASSERT_TRUE(backend.start(setup)) << backend.stderr_text();
    Agent agent;
    ASSERT_NE(agent.port_base(), 0);
    ASSERT_TRUE(agent.start_in(link.agent_command_prefix(),
                               {"--saas-url", backend.url(), "--token", kAgentToken, "--capture", "synthetic",
                                "--no-input", "--reconnect-grace", "0"},
                               {"DISPLAY=", "WAYLAND_DISPLAY="}, "SaaS mode: waiting for prepare_session..."));
    ASSERT_TRUE(backend.wait_for_messages("register", 1, 60s)) << agent.log();

    // The backend's host drops off the network: no FIN, no reset, nothing ever arrives again.
    ASSERT_TRUE(link.cut_launcher_off()) << link.error();
    const int64_t cut_at = e2e::local_time_of_day_us();
    int64_t lost_at = 0;
    ASSERT_TRUE(wait_for_line(agent, "SaasConnector: connection lost", 60s, lost_at)) << agent.log();
    const double lost_after = double(e2e::time_of_day_diff_us(cut_at, lost_at)) / 1e6;
    int64_t retry_at = 0;
    ASSERT_TRUE(wait_for_line(agent, "SaasConnector: disconnected, retry in", 5s, retry_at)) << agent.log();
    std::cout << "platform link cut without FIN: \"connection lost\" after " << lost_after << " s\n";
    EXPECT_LT(lost_after, 35.0) << "the reconnect loop must start within 35 s of the cut";

    // The path comes back: the agent registers again and the next rental is served.
    ASSERT_TRUE(link.restore_launcher()) << link.error();
    const auto restored_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(backend.wait_for_messages("register", 1, 90s, 1)) << agent.log();
    std::cout << "registered again " << seconds_since(restored_at) << " s after the path came back\n";
    e2e::MasterKey key;
    backend.send(e2e::prepare_session("after-cut", key, e2e::sha256_hex(agent.token())));
    ASSERT_TRUE(agent.wait_for_log("TcpControlServer: listening on port " + std::to_string(agent.port_base() + 3), 30s))
        << agent.log();
    const e2e::LauncherRun run = e2e::run_launcher(
        agent, {"--width", "320", "--height", "240", "--fps", "30", "--duration", "2", "--end-session"}, 90s, "",
        {link.launcher_command_prefix(), ImpairedLink::kAgentIp, ImpairedLink::kLauncherIp});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_GT(run.summary.value("frames_decoded", 0), 0);
    ASSERT_TRUE(backend.wait_for(
        [&] {
            for (auto& m : backend.messages("session_ended", 1))
                if (m.value("session_id", "") == "after-cut") return true;
            return false;
        },
        30s))
        << agent.log();
    expect_clean(agent);
}

// TCP resets sent from the agent's namespace so far (the kernel's own count, OutRsts).
long long resets_sent(const ImpairedLink& link) {
    test::TempDir dir;
    std::vector<std::string> argv = link.agent_command_prefix();
    argv.insert(argv.end(), {"cat", "/proc/net/snmp"});
    test::ChildProcess cat;
    if (!cat.start(argv, {}, dir.file("snmp"), dir.file("err")) || cat.wait_exit(10s) != 0) return -1;
    // "Tcp: RtoAlgorithm ... OutRsts InCsumErrors", then the same line with the figures.
    std::istringstream lines(test::read_file(dir.file("snmp")));
    std::vector<std::string> names, values;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Tcp: ", 0) != 0) continue;
        std::istringstream fields(line.substr(5));
        std::vector<std::string>& into = names.empty() ? names : values;
        for (std::string f; fields >> f;) into.push_back(f);
    }
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (names[i] == "OutRsts") return std::stoll(values[i]);
    return -1;
}

// The agent ends the link with its close frame and a FIN, and reads what the platform still
// sends until it closes too: never a reset, which can lose the close frame on its way (a
// platform behind a proxy or a busy one sees 1006 then). Counted by the kernel of the agent's own
// namespace, where nothing else runs.
TEST_F(PlatformLink, TheAgentEndsTheLinkWithoutAReset) {
    ImpairedLink link({});
    ASSERT_TRUE(link.ok()) << link.error();
    PlatformBackend backend;
    PlatformBackend::Setup setup;
    setup.token = kAgentToken;
    setup.host = ImpairedLink::kLauncherIp;
    setup.command_prefix = link.launcher_command_prefix();
    ASSERT_TRUE(backend.start(setup)) << backend.stderr_text();
    Agent agent;
    ASSERT_NE(agent.port_base(), 0);
    ASSERT_TRUE(agent.start_in(
        link.agent_command_prefix(), {"--saas-url", backend.url(), "--token", kAgentToken, "--no-input"},
        {"DISPLAY=", "WAYLAND_DISPLAY="}, "SaaS mode: waiting for prepare_session..."));
    ASSERT_TRUE(backend.wait_for_messages("register", 1, 60s)) << agent.log();
    const long long before = resets_sent(link);
    ASSERT_GE(before, 0) << "no TCP counters in the agent's namespace";

    // A frame over the limit: the agent reads its header, closes with 1009, and reconnects; the
    // rest of the frame is still on its way.
    backend.command({{"raw_frame", {{"opcode", 1}, {"length", 4 << 20}, {"fill", "a"}}}});
    ASSERT_TRUE(backend.wait_for_messages("register", 1, 60s, 1)) << agent.log();
    ASSERT_EQ(backend.events("closed", 0).size(), 1u);
    EXPECT_EQ(backend.events("closed", 0)[0]["code"], 1009);
    EXPECT_EQ(resets_sent(link), before) << "the agent reset the connection it closed";

    // SIGTERM while messages keep coming: 1001, and again no reset.
    nlohmann::json burst = nlohmann::json::array();
    for (int i = 0; i < 24; ++i) burst.push_back({{"type", "noise"}, {"pad", std::string(32768, 'n')}});
    backend.command({{"send_together", burst}});
    ASSERT_TRUE(backend.wait_for([&] { return !backend.events("sent", 1).empty(); }, 30s));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(30s), 0);
    ASSERT_TRUE(backend.wait_for([&] { return !backend.events("closed", 1).empty(); }, 30s)) << agent.log();
    EXPECT_EQ(backend.events("closed", 1)[0]["code"], 1001);
    EXPECT_EQ(resets_sent(link), before) << "the agent reset the connection it closed on SIGTERM";
    expect_clean(agent);
}

TEST_F(PlatformLink, SigtermWhileTheResolverIsBlackHoledEndsTheAgentWithinASecond) {
    if (!test::program_exists("unshare")) GTEST_SKIP() << "needs unshare (util-linux)";
    ImpairedLink link({});
    ASSERT_TRUE(link.ok()) << link.error();
    // The agent's resolver is on the other side, whose every packet is dropped: each lookup waits
    // for its timeouts. resolv.conf is replaced inside a mount namespace of the agent's own.
    test::TempDir dir;
    std::ofstream(dir.file("resolv.conf")) << "nameserver " << ImpairedLink::kLauncherIp << "\noptions timeout:5 attempts:2\n";
    ASSERT_TRUE(link.cut_launcher_off()) << link.error();
    std::vector<std::string> prefix = link.agent_command_prefix();
    prefix.insert(prefix.end(), {"unshare", "--mount", "--", "sh", "-c",
                                 "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", dir.file("resolv.conf")});
    Agent agent;
    ASSERT_NE(agent.port_base(), 0);
    ASSERT_TRUE(agent.start_in(prefix,
                               {"--saas-url", "ws://platform.qv-test.example", "--token", kAgentToken, "--no-input"},
                               {"DISPLAY=", "WAYLAND_DISPLAY="}, "SaasConnector: connecting to platform.qv-test.example:80"))
        << agent.log();
    std::this_thread::sleep_for(1500ms);  // well inside the lookup
    EXPECT_EQ(agent.count_in_log("cannot resolve"), 0) << "the lookup still waits";
    const auto sent_at = std::chrono::steady_clock::now();
    const int64_t signalled_at = e2e::local_time_of_day_us();
    agent.signal(SIGTERM);
    int64_t stopped_at = 0;
    ASSERT_TRUE(wait_for_line(agent, "quovia-agent stopped", 30s, stopped_at)) << agent.log();
    const double took = double(e2e::time_of_day_diff_us(signalled_at, stopped_at)) / 1e6;
    EXPECT_EQ(agent.wait_exit(30s), 0);
    std::cout << "SIGTERM with a black-holed resolver: \"quovia-agent stopped\" after " << took * 1000 << " ms, exit after "
              << seconds_since(sent_at) * 1000 << " ms\n";
    EXPECT_LT(took, 1.0) << agent.log();
    EXPECT_EQ(agent.count_in_log("[INFO ] SaasConnector: stopped"), 1);
    expect_clean(agent);
}

}  // namespace
}  // namespace qv::fault
