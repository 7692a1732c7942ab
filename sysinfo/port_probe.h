#pragma once
// Whether the agent could bind its ports right now, and who holds a taken one. A probe binds the
// port on every address the way the agent does (TCP with SO_REUSEADDR, UDP without) and lets it
// go at once, so it answers what the agent's own bind would answer.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sysinfo/socket_holder.h"

namespace qv {

// One of the six ports of a port base, as the agent uses it.
struct AgentPort {
    int offset = 0;
    uint16_t port = 0;
    SocketKind kind = SocketKind::Udp;
    const char* use = "";    // "video", "audio", "input", "control", "video source", "audio source"
    bool bound_here = true;  // false for +0 and +1: the launcher's ports, bound on the player's side
};
std::array<AgentPort, 6> agent_ports(uint16_t base);

enum class PortState : uint8_t { Free, Taken, Refused };

struct PortProbe {
    PortState state = PortState::Free;
    int error = 0;                       // errno of the failed bind
    std::optional<SocketHolder> holder;  // of a taken port, when /proc shows it
};

PortProbe probe_port(SocketKind kind, uint16_t port, const std::string& proc_root = "");

// The abstract socket name ("@" + it in /proc/net/unix) a running agent holds for its port base.
std::string port_base_claim_name(uint16_t port_base);

// "TCP" or "UDP"
const char* socket_kind_name(SocketKind kind);

}  // namespace qv
