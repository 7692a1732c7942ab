#pragma once
// The platform URL: ws:// or wss:// (any letter case), a host — a name, an IPv4 address or an
// IPv6 address in brackets — and an optional port from 1 to 65535; a path, query or fragment
// is ignored.
#include <cstdint>
#include <string>

namespace qv {

struct SaasEndpoint {
    bool ok = false;
    std::string host;  // as it is resolved and checked in the certificate: IPv6 without brackets
    uint16_t port = 0;
    bool tls = false;
    std::string error;  // the ERROR line when !ok (a bad command line: exit 2)
};

SaasEndpoint parse_saas_url(const std::string& url);

}  // namespace qv
