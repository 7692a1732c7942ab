#include "app/single_agent.h"

#include <errno.h>

#include "core/unix_socket.h"
#include "sysinfo/port_probe.h"
#include "sysinfo/socket_holder.h"

namespace qv {
namespace {

std::string holder_note(const std::vector<uint64_t>& inodes, const std::string& proc_root) {
    const auto holder = socket_holder(inodes, proc_root);
    return holder ? " (pid " + std::to_string(holder->pid) + ", " + holder->program + ")" : "";
}

}  // namespace

std::optional<std::string> SingleAgentClaim::take(const std::string& panic_path, uint16_t port_base,
                                                  const std::string& proc_root) {
    if (!panic_path.empty() && unix_socket_answers(panic_path))
        return "its stop channel " + panic_path + " answers" +
               holder_note(unix_socket_inodes(panic_path, proc_root), proc_root);
    const std::string name = port_base_claim_name(port_base);
    UniqueFd claim = bind_abstract_name(name);
    if (!claim && errno == EADDRINUSE)
        return "it holds port base " + std::to_string(port_base) +
               holder_note(unix_socket_inodes("@" + name, proc_root), proc_root);
    // Any other failure leaves this agent as it was before the claim existed.
    port_base_claim_ = std::move(claim);
    return std::nullopt;
}

}  // namespace qv
