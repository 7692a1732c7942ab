// The doctor's ports check: real sockets of this process hold the ports; /proc (real, or a
// fixture tree made from it) names who holds them.
#include "doctor/ports_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/unique_fd.h"
#include "core/unix_socket.h"
#include "tests/support/test_env.h"

namespace qv::doctor {
namespace {

UniqueFd hold(SocketKind kind, uint16_t port) {
    UniqueFd fd(::socket(AF_INET, kind == SocketKind::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    if (kind == SocketKind::Tcp) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    if (kind == SocketKind::Tcp && ::listen(fd.get(), 1) != 0) return UniqueFd();
    return fd;
}

const PortFinding& at(const PortsFinding& f, int offset) { return f.ports[size_t(offset)]; }

TEST(DoctorPorts, ATakenPortNamesItsHolderAndItsNeed) {
    test::PortLease lease(6);
    ASSERT_NE(lease.base(), 0) << "no port lease";
    const uint16_t base = lease.base();
    EXPECT_EQ(check_ports({base, true, false, ""}).verdict(), Verdict::Ok);

    struct Case {
        const char* name;
        int offset;
        SocketKind kind;
        bool audio;
        Verdict verdict;
    } const kCases[] = {
        {"the control port", 3, SocketKind::Tcp, false, Verdict::Fail},
        {"the input port", 2, SocketKind::Udp, false, Verdict::Fail},
        {"the audio source with audio", 5, SocketKind::Udp, true, Verdict::Fail},
        {"the audio source without audio", 5, SocketKind::Udp, false, Verdict::Warn},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        UniqueFd holder = hold(c.kind, uint16_t(base + c.offset));
        ASSERT_TRUE(holder.valid());
        const PortsFinding f = check_ports({base, true, c.audio, ""});
        EXPECT_EQ(f.verdict(), c.verdict);
        ASSERT_EQ(f.ports.size(), 6u);
        const PortFinding& p = at(f, c.offset);
        EXPECT_EQ(p.probe.state, PortState::Taken);
        ASSERT_TRUE(p.probe.holder);
        EXPECT_EQ(p.probe.holder->pid, ::getpid());
        EXPECT_EQ(p.probe.holder->program, test::own_program_name());
        for (int other = 0; other < 6; ++other) {
            if (other != c.offset) {
                EXPECT_EQ(at(f, other).probe.state, PortState::Free) << other;
            }
        }
    }
    // The launcher's two are never probed: a launcher on this PC may hold them.
    UniqueFd launcher = hold(SocketKind::Udp, base);
    EXPECT_EQ(check_ports({base, true, false, ""}).verdict(), Verdict::Ok);
}

// A port the running agent holds is its own, not another program's.
TEST(DoctorPorts, APortOfTheRunningAgentIsFine) {
    test::PortLease lease(6);
    ASSERT_NE(lease.base(), 0) << "no port lease";
    const uint16_t control = uint16_t(lease.base() + 3);
    UniqueFd holder = hold(SocketKind::Tcp, control);
    ASSERT_TRUE(holder.valid());
    struct stat st {};
    ASSERT_EQ(::fstat(holder.get(), &st), 0);
    UniqueFd claim = bind_abstract_name(port_base_claim_name(lease.base()));
    ASSERT_TRUE(claim.valid());
    // This process's socket tables, and a process called quovia-agent that holds the socket.
    test::TempDir root;
    std::filesystem::create_directories(root.path() + "/proc/net");
    std::filesystem::create_directories(root.path() + "/proc/4321/fd");
    for (const char* table : {"tcp", "tcp6", "udp", "udp6", "unix"})
        std::ofstream(root.path() + "/proc/net/" + table)
            << test::read_file(std::string("/proc/net/") + table);
    std::ofstream(root.path() + "/proc/4321/comm") << "quovia-agent\n";
    ASSERT_EQ(::symlink(("socket:[" + std::to_string(st.st_ino) + "]").c_str(),
                        (root.path() + "/proc/4321/fd/7").c_str()),
              0);

    const PortsFinding f = check_ports({lease.base(), true, false, root.path()});
    EXPECT_EQ(f.verdict(), Verdict::Ok);
    EXPECT_TRUE(at(f, 3).by_running_agent());
    ASSERT_TRUE(at(f, 3).probe.holder);
    EXPECT_EQ(at(f, 3).probe.holder->pid, 4321);
    ASSERT_TRUE(f.base_claimed_by) << "the port base's claim is in the fixture's unix table";

    const PortsFinding real = check_ports({lease.base(), true, false, ""});
    ASSERT_TRUE(real.base_claimed_by);
    EXPECT_EQ(real.base_claimed_by->pid, ::getpid());
    EXPECT_EQ(real.verdict(), Verdict::Fail) << "on the real /proc the holder is this test, not an agent";
}

}  // namespace
}  // namespace qv::doctor
