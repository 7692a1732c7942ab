// Who holds a socket (from the kernel's tables and the descriptor links in /proc), and whether the
// agent could bind its ports now.
#include "sysinfo/port_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/unique_fd.h"
#include "sysinfo/socket_holder.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

// A socket of this process bound to a free loopback port; its port.
UniqueFd bound_socket(SocketKind kind, uint16_t& port, bool listen = false) {
    UniqueFd fd(::socket(AF_INET, kind == SocketKind::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    if (listen && ::listen(fd.get(), 1) != 0) return UniqueFd();
    socklen_t length = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    return fd;
}

TEST(SocketTables, InodesOfAPortAndOfAName) {
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000:BB81 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 31245 1 "
        "0\n"
        "   1: 0100007F:BB81 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 31246 1 "
        "0\n"
        "   2: 0100007F:BB81 0100007F:9C41 06 00000000:00000000 03:00000F9C 00000000     0        0 0 3 0\n"
        "   3: 00000000:BB82 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 999 1 0\n"
        "   4: broken line\n";
    // 0xBB81 = 48001; the TIME_WAIT entry has no inode and no holder.
    EXPECT_EQ(sysinfo::inodes_on_port(tcp, 48001), (std::vector<uint64_t>{31245, 31246}));
    EXPECT_EQ(sysinfo::inodes_on_port(tcp, 48002), (std::vector<uint64_t>{999}));
    EXPECT_TRUE(sysinfo::inodes_on_port(tcp, 1).empty());
    EXPECT_TRUE(sysinfo::inodes_on_port("", 48001).empty());

    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue "
        "rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:BB81 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000        0 555 1 0\n";
    EXPECT_EQ(sysinfo::inodes_on_port(tcp6, 48001), (std::vector<uint64_t>{555}));

    const std::string unix_table =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000087a9c7fb: 00000002 00000000 00010000 0001 01 31245 @quovia-agent-port-base-47998\n"
        "0000000087a9c7fc: 00000002 00000000 00010000 0001 01 31250 /run/user/1000/quovia-agent-panic.sock\n"
        "0000000087a9c7fd: 00000003 00000000 00000000 0001 03 31251\n";
    EXPECT_EQ(sysinfo::inodes_named(unix_table, "@quovia-agent-port-base-47998"),
              (std::vector<uint64_t>{31245}));
    EXPECT_EQ(sysinfo::inodes_named(unix_table, "/run/user/1000/quovia-agent-panic.sock"),
              (std::vector<uint64_t>{31250}));
    EXPECT_TRUE(sysinfo::inodes_named(unix_table, "@quovia-agent-port-base-1").empty());
}

// The holder is found by the link of one of its descriptors; other processes' links do not count.
TEST(SocketHolder, FoundByItsDescriptorLinkInAFixtureTree) {
    test::TempDir root;
    auto put = [&](const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(root.path() + path).parent_path());
        std::ofstream(root.path() + path) << text;
    };
    auto link = [&](const std::string& path, const std::string& target) {
        std::filesystem::create_directories(std::filesystem::path(root.path() + path).parent_path());
        ASSERT_EQ(::symlink(target.c_str(), (root.path() + path).c_str()), 0);
    };
    put("/proc/net/udp",
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode "
        "ref\n"
        "  7: 00000000:BB80 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 4242 2 "
        "0\n");
    put("/proc/17/comm", "other\n");
    link("/proc/17/fd/3", "socket:[424]");
    link("/proc/17/fd/4", "/dev/null");
    put("/proc/230/comm", "nc\n");
    link("/proc/230/fd/0", "/dev/pts/1");
    link("/proc/230/fd/5", "socket:[4242]");
    put("/proc/self", "not a process directory\n");

    const auto inodes = port_socket_inodes(SocketKind::Udp, 48000, root.path());
    EXPECT_EQ(inodes, (std::vector<uint64_t>{4242}));
    const auto holder = socket_holder(inodes, root.path());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, 230);
    EXPECT_EQ(holder->program, "nc");
    EXPECT_FALSE(socket_holder({77}, root.path())) << "nobody holds that socket";
    EXPECT_FALSE(socket_holder({}, root.path()));
}

TEST(PortProbe, ATakenPortNamesThisProcessAsItsHolder) {
    struct Case {
        const char* name;
        SocketKind kind;
        bool listen;
    } const kCases[] = {
        {"UDP socket", SocketKind::Udp, false},
        {"TCP listener", SocketKind::Tcp, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        uint16_t port = 0;
        UniqueFd holder = bound_socket(c.kind, port, c.listen);
        ASSERT_TRUE(holder.valid());
        const PortProbe taken = probe_port(c.kind, port);
        EXPECT_EQ(taken.state, PortState::Taken);
        EXPECT_EQ(taken.error, EADDRINUSE);
        ASSERT_TRUE(taken.holder) << "/proc shows our own sockets";
        EXPECT_EQ(taken.holder->pid, ::getpid());
        EXPECT_EQ(taken.holder->program, test::own_program_name());
        holder.reset();
        const PortProbe free_again = probe_port(c.kind, port);
        EXPECT_EQ(free_again.state, PortState::Free);
        EXPECT_FALSE(free_again.holder);
        // The probe let the port go again at once.
        EXPECT_EQ(probe_port(c.kind, port).state, PortState::Free);
    }
}

TEST(PortProbe, APrivilegedPortIsRefusedToAnOrdinaryUser) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may bind ports below 1024";
    const PortProbe probe = probe_port(SocketKind::Tcp, 1);
    EXPECT_EQ(probe.state, PortState::Refused);
    EXPECT_EQ(probe.error, EACCES);
}

TEST(AgentPorts, SixPortsOfTheBaseWithTheirUse) {
    const auto ports = agent_ports(47998);
    const struct {
        uint16_t port;
        SocketKind kind;
        const char* use;
        bool bound_here;
    } kWant[] = {
        {47998, SocketKind::Udp, "video", false},       {47999, SocketKind::Udp, "audio", false},
        {48000, SocketKind::Udp, "input", true},        {48001, SocketKind::Tcp, "control", true},
        {48002, SocketKind::Udp, "video source", true}, {48003, SocketKind::Udp, "audio source", true},
    };
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ports[i].offset, int(i));
        EXPECT_EQ(ports[i].port, kWant[i].port);
        EXPECT_EQ(ports[i].kind, kWant[i].kind);
        EXPECT_STREQ(ports[i].use, kWant[i].use);
        EXPECT_EQ(ports[i].bound_here, kWant[i].bound_here);
    }
}

}  // namespace
}  // namespace qv
