#include "app/saas_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace qv {
namespace {

constexpr uint32_t kMaxPort = 65535;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char p, char t) { return p == std::tolower(static_cast<unsigned char>(t)); });
}

SaasEndpoint refused(std::string why) {
    SaasEndpoint out;
    out.error = "option '--saas-url' " + why;
    return out;
}

bool is_ipv6_address(const std::string& text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Digits only, 1 to 65535: strtol would read "443x" as 443 and a cast would wrap 99999.
bool read_port(std::string_view text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value == 0 || value > kMaxPort) return false;
    port = uint16_t(value);
    return true;
}

bool printable_without_spaces(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

}  // namespace

SaasEndpoint parse_saas_url(const std::string& url) {
    const std::string quoted = "'" + url + "'";
    bool tls = false;
    size_t at = 0;
    if (starts_with_ignoring_case(url, "wss://")) {
        tls = true;
        at = 6;
    } else if (starts_with_ignoring_case(url, "ws://")) {
        at = 5;
    } else {
        return refused("needs ws://host[:port] or wss://host[:port], not " + quoted);
    }
    const std::string_view rest = std::string_view(url).substr(at);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return refused("takes no user name or password: " + quoted);
    if (!printable_without_spaces(authority))
        return refused("has a space or a control character in its host: " + quoted);

    std::string host;
    std::string_view port_text;
    bool port_given = false;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return refused("has an IPv6 address without its ']': " + quoted);
        host = std::string(authority.substr(1, close - 1));
        if (!is_ipv6_address(host)) return refused("has no IPv6 address between its brackets: " + quoted);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return refused("has text after its IPv6 address: " + quoted);
        port_given = !after.empty();
        if (port_given) port_text = after.substr(1);
    } else {
        const size_t colon = authority.find(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_given = true;
            port_text = authority.substr(colon + 1);
            if (port_text.find(':') != std::string_view::npos)
                return refused("needs an IPv6 address in brackets, as wss://[2001:db8::1]:443, not " +
                               quoted);
        }
    }
    if (host.empty()) return refused("has no host: " + quoted);
    SaasEndpoint out;
    out.port = tls ? 443 : 80;
    if (port_given && !read_port(port_text, out.port))
        return refused("needs a port from 1 to 65535, not '" + std::string(port_text) + "' in " + quoted);
    out.ok = true;
    out.host = std::move(host);
    out.tls = tls;
    return out;
}

}  // namespace qv
