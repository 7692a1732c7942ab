#pragma once
// The platform connector's configuration and what a prepare_session request carries.
#include <cstdint>
#include <string>
#include <vector>

#include "core/secret_memory.h"

namespace qv {

struct SaasConfig {
    std::string host;
    uint16_t port = 80;  // 443 for wss://
    bool tls = false;
    std::string agent_token;  // the "agent-token" header of the upgrade request
    std::string agent_version = "1.0.0";
    std::string gpu_model;
    uint32_t gpu_vram_mb = 0;
    std::string cpu_model;
    uint32_t ram_mb = 0;
    std::string os_version;
    std::vector<std::string> supported_codecs{"h264"};
    std::string max_resolution;  // "<w>x<h>", left out of the registration when empty
    uint32_t max_fps = 0;        // left out of the registration when 0
    uint16_t port_base = 47998;

    ~SaasConfig();
    SaasConfig() = default;
    SaasConfig(const SaasConfig&) = default;
    SaasConfig(SaasConfig&&) = default;
    SaasConfig& operator=(const SaasConfig&) = default;
    SaasConfig& operator=(SaasConfig&&) = default;
};

struct PrepareSessionParams {
    std::string session_id;
    std::string client_id;
    SecretBytes encryption_key;  // the session's master key, kept out of core dumps; empty when absent or not Base64
    std::string session_token_sha256;     // the launcher's expected token hash
    uint32_t max_duration_sec = 3600;
    std::string codec = "h264";
    std::string resolution = "1920x1080";
    uint32_t max_fps = 60;
    uint32_t bitrate_kbps = 15000;
    // Which of the four constraints the platform sent: only those are ceilings for the session
    // (without them the values above are defaults, and the launcher's request stands).
    struct Given {
        bool codec = false, resolution = false, max_fps = false, bitrate_kbps = false;
    } constraints_given;
    bool hide_desktop = false;
    bool launch_steam = false;
    std::string steam_app_id;

    // The master key and the token hash are wiped wherever a copy ends.
    ~PrepareSessionParams();
    PrepareSessionParams() = default;
    PrepareSessionParams(const PrepareSessionParams&) = default;
    PrepareSessionParams(PrepareSessionParams&&) = default;
    PrepareSessionParams& operator=(const PrepareSessionParams&) = default;
    PrepareSessionParams& operator=(PrepareSessionParams&&) = default;
};

}  // namespace qv
