#include "doctor/ports_check.h"

#include "sysinfo/socket_holder.h"

namespace qv::doctor {

PortsFinding check_ports(const PortsCheckSetup& setup) {
    PortsFinding f;
    f.base = setup.base;
    for (const AgentPort& port : agent_ports(setup.base)) {
        PortFinding p;
        p.port = port;
        p.needed =
            port.bound_here && !(port.offset == 2 && !setup.input) && !(port.offset == 5 && !setup.audio);
        if (port.bound_here) p.probe = probe_port(port.kind, port.port, setup.proc_root);
        f.ports.push_back(std::move(p));
    }
    std::string claim_name = "@";
    claim_name += port_base_claim_name(setup.base);
    const auto claim = unix_socket_inodes(claim_name, setup.proc_root);
    if (!claim.empty()) {
        f.base_claimed_by = socket_holder(claim, setup.proc_root);
        if (!f.base_claimed_by) f.base_claimed_by = SocketHolder{0, ""};
    }
    return f;
}

}  // namespace qv::doctor
