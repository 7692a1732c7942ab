#pragma once
// Ports: the six ports of the port base, each probed for the protocol the agent binds it with;
// a taken one names its program when /proc shows it. The launcher's two (+0, +1) are bound on
// the player's side and only listed.
#include <string>

#include "doctor/findings.h"

namespace qv::doctor {

struct PortsCheckSetup {
    uint16_t base = 47998;
    bool input = true;
    bool audio = false;
    std::string proc_root;  // "" = the real /proc
};

PortsFinding check_ports(const PortsCheckSetup& setup);

}  // namespace qv::doctor
