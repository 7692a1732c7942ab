#include "app/saas_url.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(SaasUrl, SchemeAuthorityAndPortRules) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
        bool tls;
        const char* error;
    };
    const Case kCases[] = {
        {"ws://hostonly", true, "hostonly", 80, false, ""},
        {"wss://hostonly", true, "hostonly", 443, true, ""},
        {"wss://example:8443/some/path", true, "example", 8443, true, ""},
        {"ws://10.0.0.5:9000/", true, "10.0.0.5", 9000, false, ""},
        {"wss://[::1]:9000", true, "[::1]:9000", 443, true, ""},
        {"ws://a:b:7000", true, "a:b", 7000, false, ""},
        {"ws://h:70001", true, "h", 4465, false, ""},
        {"ws://h:0", false, "", 0, false, "--saas-url 'ws://h:0': bad host/port"},
        {"ws://h:65536", false, "", 0, false, "--saas-url 'ws://h:65536': bad host/port"},
        {"wss://", false, "", 0, true, "--saas-url 'wss://': bad host/port"},
        {"ws://", false, "", 0, false, "--saas-url 'ws://': bad host/port"},
        {"ws:///path", false, "", 0, false, "--saas-url 'ws:///path': bad host/port"},
        {"ws://host:abc", false, "", 0, false, "--saas-url 'ws://host:abc': bad host/port"},
        {"ws://:443", false, "", 0, false, "--saas-url 'ws://:443': bad host/port"},
        {"http://example", false, "", 0, false,
         "--saas-url must start with ws:// or wss:// ('http://example')"},
        {"WSS://example", false, "", 0, false,
         "--saas-url must start with ws:// or wss:// ('WSS://example')"},
        {"ws:/x", false, "", 0, false, "--saas-url must start with ws:// or wss:// ('ws:/x')"},
        {"", false, "", 0, false, "--saas-url must start with ws:// or wss:// ('')"},
    };
    for (const auto& c : kCases) {
        SaasEndpoint e = parse_saas_url(c.url);
        EXPECT_EQ(e.ok, c.ok) << c.url;
        EXPECT_EQ(e.error, c.error) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(e.host, c.host) << c.url;
        EXPECT_EQ(e.port, c.port) << c.url;
        EXPECT_EQ(e.tls, c.tls) << c.url;
    }
}

}  // namespace
}  // namespace qv
