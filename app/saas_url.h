#pragma once
// The platform URL: ws:// or wss://, an authority with an optional port; any path is ignored.
#include <cstdint>
#include <string>

namespace qv {

struct SaasEndpoint {
    bool ok = false;
    std::string host;
    uint16_t port = 0;
    bool tls = false;
    std::string error;  // the ERROR line when !ok (main exits with 2)
};

SaasEndpoint parse_saas_url(const std::string& url);

}  // namespace qv
