#include "control/udp_destination.h"

#include <arpa/inet.h>

#include <cstdint>

#include "core/log.h"

namespace qv {

namespace {

bool parse_ipv4(const std::string& text, uint32_t& host_order) {
    // inet_pton stops at an embedded NUL; such text is not an address.
    if (text.find('\0') != std::string::npos) return false;
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    host_order = ntohl(addr.s_addr);
    return true;
}

}  // namespace

bool is_private_ip(const std::string& text) {
    uint32_t a = 0;
    if (!parse_ipv4(text, a)) return false;
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u) ||
           (a >> 24) == 127;
}

std::string normalise_udp_ip(const std::string& tcp_remote_ip, const std::string& reported_udp_ip) {
    if (reported_udp_ip.empty()) return {};
    if (reported_udp_ip == tcp_remote_ip) {
        QV_LOG_INFO("TcpControlServer: launcher UDP IP matches TCP remote: %s", tcp_remote_ip.c_str());
        return reported_udp_ip;
    }
    if (is_private_ip(reported_udp_ip)) {
        QV_LOG_INFO("TcpControlServer: launcher self-reported UDP IP = %s (overrides TCP remote %s)",
                    reported_udp_ip.c_str(), tcp_remote_ip.c_str());
        return reported_udp_ip;
    }
    QV_LOG_WARN(
        "TcpControlServer: udp_ip '%s' is a different public address from TCP '%s' — ignoring override",
        log_excerpt(reported_udp_ip).c_str(), tcp_remote_ip.c_str());
    return tcp_remote_ip;
}

std::string choose_udp_destination(const std::string& udp_ip, const std::string& tcp_remote_ip) {
    if (udp_ip.empty()) {
        if (tcp_remote_ip.empty()) return {};
        QV_LOG_DEBUG("TcpControlServer: using TCP remote IP as UDP dest: %s", tcp_remote_ip.c_str());
        return tcp_remote_ip;
    }
    if (is_private_ip(udp_ip) && !tcp_remote_ip.empty() && tcp_remote_ip != udp_ip &&
        !is_private_ip(tcp_remote_ip)) {
        QV_LOG_WARN(
            "TcpControlServer: launcher self-reported UDP IP %s is private but TCP remote is %s (public) — cross-internet session, using TCP remote instead",
            udp_ip.c_str(), tcp_remote_ip.c_str());
        return tcp_remote_ip;
    }
    QV_LOG_DEBUG("TcpControlServer: using launcher-provided UDP IP: %s", log_excerpt(udp_ip).c_str());
    return udp_ip;
}

std::string log_excerpt(const std::string& text, size_t max_bytes) {
    std::string out;
    size_t n = text.size() < max_bytes ? text.size() : max_bytes;
    out.reserve(n + 3);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c < 0x20 || c == 0x7f ? '?' : char(c));
    }
    if (n < text.size()) out += "...";
    return out;
}

}  // namespace qv
