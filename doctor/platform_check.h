#pragma once
// Platform: the URL, DNS, TCP, TLS for wss:// (the certificate's verdict as the agent logs it)
// and the agent's own WebSocket upgrade with the token, with the connector's Host header. A
// running agent of this user keeps its link: when its stop channel answers the check stops
// before the upgrade, because a second connection with the same token makes the platform close
// the running agent's link (4009). Standalone, it checks that a launcher can be let in at all:
// without --token-sha256 every launcher is refused.
#include <cstdint>
#include <string>

#include "doctor/findings.h"

namespace qv::doctor {

// The URL as the agent reads it (parsed by the caller with the agent's own rule).
struct PlatformTarget {
    bool ok = false;
    std::string host;
    uint16_t port = 0;
    bool tls = false;
    std::string error;  // the agent's ERROR text when !ok
};

struct PlatformCheckSetup {
    std::string url;  // --saas-url; empty: standalone
    PlatformTarget target;
    std::string token;         // --token / QV_TOKEN
    std::string token_sha256;  // --token-sha256 (standalone)
    std::string panic_path;  // where a running agent of this user answers
    int step_timeout_ms = 3000;
};

PlatformFinding check_platform(const PlatformCheckSetup& setup);

}  // namespace qv::doctor
