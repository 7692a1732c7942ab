#include "session/session_ports.h"

#include <cstring>

#include "core/log.h"
#include "session/board_updates.h"
#include "session/end_reason.h"

namespace qv {
namespace {

std::string port_name(const AgentPort& p) {
    return std::string(socket_kind_name(p.kind)) + " " + std::to_string(p.port) + " (" + p.use + ")";
}

}  // namespace

std::vector<AgentPort> session_ports(const SessionSettings& settings) {
    std::vector<AgentPort> ports;
    for (const AgentPort& p : agent_ports(settings.port_base)) {
        if (!p.bound_here) continue;
        if (p.offset == 2 && !settings.input) continue;
        if (p.offset == 5 && !settings.audio.enabled) continue;
        ports.push_back(p);
    }
    return ports;
}

std::string describe_unusable_port(const UnusablePort& u) {
    std::string text = port_name(u.port);
    if (u.probe.state != PortState::Taken) return text + " cannot be bound: " + std::strerror(u.probe.error);
    if (!u.probe.holder) return text + " is taken (/proc shows no holder of this user)";
    return text + " is taken by pid " + std::to_string(u.probe.holder->pid) + " (" + u.probe.holder->program +
           ")";
}

std::string bind_failed_reason(uint16_t port) { return end_reason::kBindFailedPrefix + std::to_string(port); }

bool is_bind_failure(const std::string& reason) {
    return reason.rfind(end_reason::kBindFailedPrefix, 0) == 0;
}

std::optional<UnusablePort> first_unusable_session_port(const SessionSettings& settings,
                                                        const std::string& proc_root) {
    for (const AgentPort& p : session_ports(settings)) {
        PortProbe probe = probe_port(p.kind, p.port, proc_root);
        if (probe.state == PortState::Free) continue;
        board_port_taken(p.port);
        return UnusablePort{p, std::move(probe)};
    }
    board_ports_free();
    return std::nullopt;
}

void log_port_check_at_start(const SessionSettings& settings) {
    std::string free_ports;
    bool all_free = true;
    for (const AgentPort& p : session_ports(settings)) {
        const PortProbe probe = probe_port(p.kind, p.port);
        if (probe.state == PortState::Free) {
            free_ports += (free_ports.empty() ? "" : ", ") + port_name(p);
            continue;
        }
        all_free = false;
        board_port_taken(p.port);
        QV_LOG_WARN("Ports: %s — sessions wait until it is free", describe_unusable_port({p, probe}).c_str());
    }
    if (all_free)
        QV_LOG_INFO("Ports: %s free (UDP %u and %u are the launcher's)", free_ports.c_str(),
                    unsigned(settings.port_base), unsigned(uint16_t(settings.port_base + 1)));
}

}  // namespace qv
