#include "sysinfo/port_probe.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/unique_fd.h"

namespace qv {

std::array<AgentPort, 6> agent_ports(uint16_t base) {
    auto at = [base](int offset) { return uint16_t(base + offset); };
    return {{
        {0, at(0), SocketKind::Udp, "video", false},
        {1, at(1), SocketKind::Udp, "audio", false},
        {2, at(2), SocketKind::Udp, "input", true},
        {3, at(3), SocketKind::Tcp, "control", true},
        {4, at(4), SocketKind::Udp, "video source", true},
        {5, at(5), SocketKind::Udp, "audio source", true},
    }};
}

PortProbe probe_port(SocketKind kind, uint16_t port, const std::string& proc_root) {
    PortProbe probe;
    UniqueFd fd(::socket(AF_INET, (kind == SocketKind::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    if (!fd) {
        probe.state = PortState::Refused;
        probe.error = errno;
        return probe;
    }
    if (kind == SocketKind::Tcp) {
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return probe;
    probe.error = errno;
    probe.state = probe.error == EADDRINUSE ? PortState::Taken : PortState::Refused;
    if (probe.state == PortState::Taken)
        probe.holder = socket_holder(port_socket_inodes(kind, port, proc_root), proc_root);
    return probe;
}

std::string port_base_claim_name(uint16_t port_base) {
    return "quovia-agent-port-base-" + std::to_string(port_base);
}

const char* socket_kind_name(SocketKind kind) { return kind == SocketKind::Tcp ? "TCP" : "UDP"; }

}  // namespace qv
