#pragma once
// What platform mode hands the connector: the URL's endpoint, the token, the host description
// and what this PC offers.
#include "app/saas_url.h"
#include "platform/platform_settings.h"
#include "platform/saas_config.h"
#include "sysinfo/system_info.h"

namespace qv {

SaasConfig make_saas_config(const PlatformSettings& settings, const SaasEndpoint& endpoint,
                            const SystemInfo& host);

}  // namespace qv
