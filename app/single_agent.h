#pragma once
// One agent per stop channel and per port base. A second agent of the same user would take the
// first one's emergency stop (both use one socket path) and, on one port base, its ports: it is
// refused before it touches either.
#include <cstdint>
#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace qv {

class SingleAgentClaim {
public:
    // Nothing when no other agent answers at `panic_path` and the port base could be claimed
    // (the claim is held until destruction); else what shows the other agent, the text that
    // follows "another agent is running: ".
    std::optional<std::string> take(const std::string& panic_path, uint16_t port_base,
                                    const std::string& proc_root = "");

private:
    UniqueFd port_base_claim_;
};

}  // namespace qv
