#include "app/platform_config.h"

#include <cstdio>

#include "app/build_info.h"

namespace qv {

SaasConfig make_saas_config(const PlatformSettings& settings, const SaasEndpoint& endpoint,
                            const SystemInfo& host) {
    SaasConfig c;
    c.host = endpoint.host;
    c.port = endpoint.port;
    c.tls = endpoint.tls;
    c.agent_token.assign(settings.token.view());  // SaasConfig wipes its copy
    c.agent_version = build::version();
    c.gpu_model = host.gpu_model;
    c.gpu_vram_mb = host.gpu_vram_mb;
    c.cpu_model = host.cpu_model;
    c.ram_mb = host.ram_mb;
    c.os_version = host.os_version;
    c.supported_codecs = {"h264", "hevc"};
    char resolution[32];
    std::snprintf(resolution, sizeof resolution, "%ux%u", settings.max_width, settings.max_height);
    c.max_resolution = resolution;
    c.max_fps = settings.max_fps;
    c.port_base = settings.port_base;
    return c;
}

}  // namespace qv
