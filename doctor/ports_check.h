#pragma once
// Ports: the six ports of the port base, each probed for the protocol the agent binds it with;
// a taken one names its program when /proc shows it. The launcher's two (+0, +1) are bound on
// the player's side and only listed.
#include <optional>
#include <string>
#include <vector>

#include "doctor/check.h"
#include "sysinfo/port_probe.h"

namespace qv::doctor {

struct PortFinding {
    AgentPort port;
    bool needed = true;  // the session binds it with these options
    PortProbe probe;     // not probed (Free) for the launcher's two
    bool by_running_agent() const;
};
struct PortsFinding {
    uint16_t base = 47998;
    std::vector<PortFinding> ports;               // all six
    std::optional<SocketHolder> base_claimed_by;  // an agent running on this port base

    static constexpr const char* kKey = "ports";
    static std::string name(Lang l);
    static PortsFinding run(const CheckInputs& in, const Report& so_far);
    Verdict verdict() const;
    std::string found(Lang l) const;
    std::string fix(Lang l) const;
    nlohmann::json facts() const;
};

struct PortsCheckSetup {
    uint16_t base = 47998;
    bool input = true;
    bool audio = false;
    std::string proc_root;  // "" = the real /proc
};

PortsFinding check_ports(const PortsCheckSetup& setup);

}  // namespace qv::doctor
