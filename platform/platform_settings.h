#pragma once
// What platform mode reads of the owner's settings: the platform's address, this PC's agent
// token and what the registration offers. The token is kept here only, in secret memory, and
// wiped when it goes (SaasConfig's copy for the connector is wiped with it).
#include <cstdint>
#include <string>

#include "core/secret_memory.h"

namespace qv {

struct PlatformSettings {
    std::string url;     // --saas-url; empty: standalone, no platform
    SecretString token;  // --token / QV_TOKEN
    // The largest picture and rate this PC offers (--width, --height, --fps), and its port base.
    uint32_t max_width = 1920;
    uint32_t max_height = 1080;
    uint32_t max_fps = 60;
    uint16_t port_base = 47998;
};

}  // namespace qv
