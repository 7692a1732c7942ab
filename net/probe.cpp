#include "net/probe.h"

#include <sodium.h>

#include <cstring>

namespace qv {

ProbeKind classify_probe(std::span<const uint8_t> datagram, uint32_t source_ip, uint32_t tcp_peer_ip,
                         const uint8_t* token) {
    const size_t n = datagram.size();
    const bool from_peer = source_ip == tcp_peer_ip;
    if (n == 1) return (datagram[0] == 0x00 && from_peer) ? ProbeKind::Legacy : ProbeKind::Invalid;
    if (n < sizeof kProbeMagic || std::memcmp(datagram.data(), kProbeMagic, sizeof kProbeMagic) != 0)
        return ProbeKind::Invalid;
    if (token != nullptr) {
        if (n != kProbeWithTokenSize) return ProbeKind::Invalid;
        return sodium_memcmp(datagram.data() + sizeof kProbeMagic, token, kProbeTokenSize) == 0 ? ProbeKind::HolePunch
                                                                                                : ProbeKind::Invalid;
    }
    return from_peer ? ProbeKind::HolePunch : ProbeKind::Invalid;
}

std::vector<uint8_t> build_probe_datagram(const uint8_t* token, size_t token_length) {
    const bool with_token = token != nullptr && token_length >= kProbeTokenSize;
    std::vector<uint8_t> d(with_token ? kProbeWithTokenSize : sizeof kProbeMagic);
    std::memcpy(d.data(), kProbeMagic, sizeof kProbeMagic);
    if (with_token) std::memcpy(d.data() + sizeof kProbeMagic, token, kProbeTokenSize);
    return d;
}

std::vector<uint8_t> build_legacy_probe() { return {0x00}; }

}  // namespace qv
