#pragma once
// Platform: the URL, DNS, TCP, TLS for wss:// (the certificate's verdict as the agent logs it)
// and the agent's own WebSocket upgrade with the token, with the connector's Host header. A
// running agent of this user keeps its link: when its stop channel answers the check stops
// before the upgrade, because a second connection with the same token makes the platform close
// the running agent's link (4009). Standalone, it checks that a launcher can be let in at all:
// without --token-sha256 every launcher is refused.
#include <cstdint>
#include <string>

#include "core/secret_memory.h"
#include "doctor/check.h"
#include "platform/ws_upgrade.h"

namespace qv::doctor {

struct PlatformFinding {
    enum class Outcome : uint8_t {
        Standalone,             // no --saas-url: the PC is not offered for rent
        StandaloneWithoutHash,  // ... and no --token-sha256: every launcher is refused
        BadUrl,                 // detail: the URL's error
        NoDns,                  // detail: the resolver's words
        NoTcp,                  // detail: why
        NotTls,                 // wss://, and the server answered the TLS handshake without TLS
        TlsFailed,              // detail: the certificate's verdict as the agent logs it
        NoToken,                // connected (with TLS for wss://), no --token / QV_TOKEN to try
        AgentRunning,           // stopped before the upgrade: an agent of this user runs
        NoAnswer,               // the upgrade got no complete answer within waited_ms
        UpgradeCut,             // the server closed during the upgrade; detail: the link's words
        NotHttp,                // the answer to the upgrade is no HTTP
        NotWebSocket,           // 101, but not an upgrade the agent can use (flaw)
        TokenRefused,           // 401 or 403
        Rejected,               // another HTTP status
        Accepted,               // the agent's own handshake: 101, the upgrade, the accept key
    };
    Outcome outcome = Outcome::Standalone;
    UpgradeOutcome::Flaw flaw = UpgradeOutcome::Flaw::None;
    int waited_ms = 0;
    std::string url;
    std::string host;
    uint16_t port = 0;
    bool tls = false;
    std::string address;  // what DNS gave, the one TCP reached
    int http_status = 0;
    std::string detail;

    static constexpr const char* kKey = "platform";
    static std::string name(Lang l);
    static PlatformFinding run(const CheckInputs& in, const Report& so_far);
    Verdict verdict() const;
    std::string found(Lang l) const;
    std::string fix(Lang l) const;
    nlohmann::json facts() const;
};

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
    SecretString token;        // --token / QV_TOKEN
    std::string token_sha256;  // --token-sha256 (standalone)
    std::string panic_path;    // where a running agent of this user answers
    int step_timeout_ms = 3000;
};

PlatformFinding check_platform(const PlatformCheckSetup& setup);

}  // namespace qv::doctor
