#include "app/saas_url.h"

#include <cstdlib>

namespace qv {

SaasEndpoint parse_saas_url(const std::string& url) {
    SaasEndpoint out;
    size_t rest_at = 0;
    if (url.rfind("wss://", 0) == 0) {
        out.tls = true;
        rest_at = 6;
    } else if (url.rfind("ws://", 0) == 0) {
        rest_at = 5;
    } else {
        out.error = "--saas-url must start with ws:// or wss:// ('" + url + "')";
        return out;
    }
    std::string authority = url.substr(rest_at, url.find('/', rest_at) - rest_at);
    size_t colon = authority.rfind(':');
    // A ']' means an IPv6 literal: its colons are no port separator.
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        out.host = authority.substr(0, colon);
        out.port = static_cast<uint16_t>(std::strtol(authority.c_str() + colon + 1, nullptr, 10));
    } else {
        out.host = authority;
        out.port = out.tls ? 443 : 80;
    }
    if (out.host.empty() || out.port == 0) {
        out.error = "--saas-url '" + url + "': bad host/port";
        out.host.clear();
        out.port = 0;
        return out;
    }
    out.ok = true;
    return out;
}

}  // namespace qv
