// SIGTERM while the agent waits on something (a launcher, its auth line, its probe, its
// reconnect): the turn ends within a second and the agent exits. A new blocking wait is one
// more row in the table, with the steps that bring the agent into it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <functional>

#include "core/unique_fd.h"
#include "tests/e2e/agent_harness.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

UniqueFd connect_control(const Agent& agent) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(agent.port_base() + 3));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
}

// A launcher that completes the handshake and then never sends a probe.
bool handshake_only(const Agent& agent, UniqueFd& fd) {
    fd = connect_control(agent);
    if (!fd) return false;
    const std::string auth = R"({"type":"auth","token":")" + agent.token() +
                             R"(","width":640,"height":360,"udp_ip":"127.0.0.1"})"
                             "\n";
    if (::send(fd.get(), auth.data(), auth.size(), MSG_NOSIGNAL) != ssize_t(auth.size())) return false;
    std::string reply;
    char buf[512];
    while (reply.find('\n') == std::string::npos) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 30'000) != 1) return false;
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) return false;
        reply.append(buf, size_t(n));
    }
    return reply.find(R"("type":"session_ready")") != std::string::npos;
}

struct Held {
    UniqueFd control;
    test::ChildProcess launcher;
};

struct Case {
    const char* name;
    const char* reason;      // of "Standalone session ended: "
    const char* wait_line;   // the agent's own word that it is waiting there
    const char* abort_line;  // and that this wait was the one cut short
    std::function<bool(Agent&, Held&)> enter;
};

const Case kCases[] = {
    // Nobody came: the end of a wait, not a failed handshake.
    {"waiting for a launcher", "shutdown", "waiting for client (no accept deadline)",
     "[INFO ] TcpControlServer: accept aborted", [](Agent&, Held&) { return true; }},
    {"waiting for the auth line", "handshake_failed:SESSION_ABORTED",
     "TcpControlServer: client connected from", "TcpControlServer: auth read aborted",
     [](Agent& agent, Held& held) {
         held.control = connect_control(agent);
         return held.control.valid();
     }},
    // The video key is installed right before the probe wait begins.
    {"waiting for the probe", "shutdown", "Encryption: key set",
     "UdpSender: probe wait aborted (session ending)",
     [](Agent& agent, Held& held) { return handshake_only(agent, held.control); }},
    {"holding for a reconnect", "shutdown", "Session: launcher lost — holding the session",
     "TcpControlServer: accept aborted",
     [](Agent& agent, Held& held) {
         return held.launcher.start(
             launcher_command(agent, {"--width", "640", "--height", "360", "--drop-after", "1"}), {},
             agent.dir().file("l.out"), agent.dir().file("l.err"));
     }},
};

TEST(ShutdownDuringWaits, EndsWithinASecondAndTheAgentExits) {
    const std::string missing = missing_binaries();
    if (!missing.empty()) GTEST_SKIP() << "needs the built binaries: " << missing;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Agent agent;
        ASSERT_NE(agent.port_base(), 0) << "no free loopback port range";
        ASSERT_TRUE(agent.start({"--capture", "synthetic", "--reconnect-grace", "30"}));
        Held held;
        ASSERT_TRUE(c.enter(agent, held));
        ASSERT_TRUE(agent.wait_for_log(c.wait_line, 60s)) << agent.log();
        const int64_t sent_at = local_time_of_day_us();
        agent.signal(SIGTERM);
        const std::string ended = std::string("Standalone session ended: ") + c.reason;
        ASSERT_TRUE(agent.wait_for_log("quovia-agent stopped (signal=15)", 30s)) << agent.log();
        EXPECT_EQ(agent.wait_exit(30s), 0);
        const auto times = line_times_us(agent.log(), ended);
        ASSERT_EQ(times.size(), 1u) << agent.log();
        const int64_t took_us = time_of_day_diff_us(sent_at, times[0]);
        std::cout << c.name << ": \"" << ended << "\" " << took_us / 1000 << " ms after SIGTERM\n";
        EXPECT_LT(took_us, 1'000'000) << agent.log();
        EXPECT_EQ(agent.count_in_log(c.abort_line), 1);
        EXPECT_EQ(agent.stop_and_collect_findings(), "");
    }
}

}  // namespace
}  // namespace qv::e2e
