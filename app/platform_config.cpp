#include "app/platform_config.h"

#include <cstdio>

#include "app/build_info.h"

namespace qv {

SaasConfig make_saas_config(const Options& options, const SaasEndpoint& endpoint, const SystemInfo& host) {
    SaasConfig c;
    c.host = endpoint.host;
    c.port = endpoint.port;
    c.tls = endpoint.tls;
    c.agent_token = options.token;
    c.agent_version = build::version();
    c.gpu_model = host.gpu_model;
    c.gpu_vram_mb = host.gpu_vram_mb;
    c.cpu_model = host.cpu_model;
    c.ram_mb = host.ram_mb;
    c.os_version = host.os_version;
    c.supported_codecs = {"h264", "hevc"};
    char resolution[32];
    std::snprintf(resolution, sizeof resolution, "%ux%u", options.width, options.height);
    c.max_resolution = resolution;
    c.max_fps = options.fps;
    c.port_base = options.port_base;
    return c;
}

}  // namespace qv
