#include "app/saas_url.h"

#include <gtest/gtest.h>

#include "app/options.h"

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
        {"ws://example:9000?x=1", true, "example", 9000, false, ""},
        {"ws://example#top", true, "example", 80, false, ""},
        // The scheme in any letter case.
        {"WSS://example", true, "example", 443, true, ""},
        {"Ws://example:81", true, "example", 81, false, ""},
        // IPv6 in brackets: the address itself is what is resolved and checked.
        {"wss://[::1]:9000", true, "::1", 9000, true, ""},
        {"ws://[::1]", true, "::1", 80, false, ""},
        {"ws://[2001:db8::7]:43101/agent", true, "2001:db8::7", 43101, false, ""},
        {"ws://[::1]:", false, "", 0, false,
         "option '--saas-url' needs a port from 1 to 65535, not '' in 'ws://[::1]:'"},
        {"ws://[::1", false, "", 0, false,
         "option '--saas-url' has an IPv6 address without its ']': 'ws://[::1'"},
        {"ws://[example]:80", false, "", 0, false,
         "option '--saas-url' has no IPv6 address between its brackets: 'ws://[example]:80'"},
        {"ws://[::1]x", false, "", 0, false,
         "option '--saas-url' has text after its IPv6 address: 'ws://[::1]x'"},
        {"ws://a:b:7000", false, "", 0, false,
         "option '--saas-url' needs an IPv6 address in brackets, as wss://[2001:db8::1]:443, not "
         "'ws://a:b:7000'"},
        {"ws://::1", false, "", 0, false,
         "option '--saas-url' needs an IPv6 address in brackets, as wss://[2001:db8::1]:443, not 'ws://::1'"},
        // Ports 1 to 65535, digits only: no wrap-around, no trailing letters.
        {"ws://h:65535", true, "h", 65535, false, ""},
        {"ws://h:1", true, "h", 1, false, ""},
        {"ws://h:00443", true, "h", 443, false, ""},
        {"ws://h:65536", false, "", 0, false,
         "option '--saas-url' needs a port from 1 to 65535, not '65536' in 'ws://h:65536'"},
        {"ws://h:70001", false, "", 0, false,
         "option '--saas-url' needs a port from 1 to 65535, not '70001' in 'ws://h:70001'"},
        {"ws://127.0.0.1:99999", false, "", 0, false,
         "option '--saas-url' needs a port from 1 to 65535, not '99999' in 'ws://127.0.0.1:99999'"},
        {"wss://h:443x", false, "", 0, true,
         "option '--saas-url' needs a port from 1 to 65535, not '443x' in 'wss://h:443x'"},
        {"ws://h:+80", false, "", 0, false,
         "option '--saas-url' needs a port from 1 to 65535, not '+80' in 'ws://h:+80'"},
        {"ws://h:0", false, "", 0, false,
         "option '--saas-url' needs a port from 1 to 65535, not '0' in 'ws://h:0'"},
        {"ws://h:", false, "", 0, false,
         "option '--saas-url' needs a port from 1 to 65535, not '' in 'ws://h:'"},
        {"ws://host:abc", false, "", 0, false,
         "option '--saas-url' needs a port from 1 to 65535, not 'abc' in 'ws://host:abc'"},
        {"wss://", false, "", 0, true, "option '--saas-url' has no host: 'wss://'"},
        {"ws://", false, "", 0, false, "option '--saas-url' has no host: 'ws://'"},
        {"ws:///path", false, "", 0, false, "option '--saas-url' has no host: 'ws:///path'"},
        {"ws://:443", false, "", 0, false, "option '--saas-url' has no host: 'ws://:443'"},
        {"ws://user:pw@host", false, "", 0, false,
         "option '--saas-url' takes no user name or password: 'ws://user:pw@host'"},
        {"ws://ho st", false, "", 0, false,
         "option '--saas-url' has a space or a control character in its host: 'ws://ho st'"},
        {"http://example", false, "", 0, false,
         "option '--saas-url' needs ws://host[:port] or wss://host[:port], not 'http://example'"},
        {"ws:/x", false, "", 0, false,
         "option '--saas-url' needs ws://host[:port] or wss://host[:port], not 'ws:/x'"},
        {"", false, "", 0, false, "option '--saas-url' needs ws://host[:port] or wss://host[:port], not ''"},
    };
    for (const auto& c : kCases) {
        SaasEndpoint e = parse_saas_url(c.url);
        EXPECT_EQ(e.ok, c.ok) << c.url;
        EXPECT_EQ(e.error, c.error) << c.url;
        if (!c.ok) {
            EXPECT_EQ(e.host, "") << c.url;
            EXPECT_EQ(e.port, 0) << c.url;
            continue;
        }
        EXPECT_EQ(e.host, c.host) << c.url;
        EXPECT_EQ(e.port, c.port) << c.url;
        EXPECT_EQ(e.tls, c.tls) << c.url;
    }
}

// A URL the agent cannot use is a bad command line, found before anything runs; an empty one
// (the unit's SAAS_URL= ) is standalone mode.
TEST(SaasUrl, ABadUrlStopsTheCommandLineAndAnEmptyOneIsStandalone) {
    struct Case {
        const char* url;
        bool run;
    } const kCases[] = {
        {"ws://127.0.0.1:99999", false}, {"wss://h:443x", false}, {"http://x", false},
        {"ws://[::1]:65535", true},      {"WSS://h", true},       {"", true},
    };
    for (const auto& c : kCases) {
        const ParseOutcome out = parse_command_line({"quovia-agent", "--saas-url", c.url}, Options{});
        EXPECT_EQ(out.run, c.run) << c.url;
        if (c.run) {
            EXPECT_EQ(out.options.saas_url, c.url);
            continue;
        }
        EXPECT_EQ(out.exit_code, 2) << c.url;
        EXPECT_EQ(out.error, parse_saas_url(c.url).error);
        EXPECT_EQ(out.stderr_text, "Run 'quovia-agent --help' for the options.\n") << c.url;
    }
}

}  // namespace
}  // namespace qv
