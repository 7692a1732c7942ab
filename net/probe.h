#pragma once
// The hole-punch probe a launcher sends to the agent's media source port. The first probe
// the agent accepts fixes the media destination to the probe's source address and port.
//
//   hole-punch with token  12 bytes  "QVP1" + the first 8 token bytes   from any address
//   hole-punch magic only  >= 4      "QVP1" + anything (ignored)        no token set; from the
//                                                                       TCP peer's IP only
//   legacy                 1 byte    0x00                               from the TCP peer's IP only
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

inline constexpr uint8_t kProbeMagic[4] = {0x51, 0x56, 0x50, 0x31};  // "QVP1"
inline constexpr size_t kProbeTokenSize = 8;
inline constexpr size_t kProbeWithTokenSize = 12;
inline constexpr size_t kProbeReadLimit = 64;  // the listener reads no more of a datagram

enum class ProbeKind { Invalid, HolePunch, Legacy };

// Classifies one received datagram (at most kProbeReadLimit bytes as read). `token` is the
// 8-byte probe token, or nullptr when none is set. Addresses are IPv4 in network byte order.
// Token bytes are compared in constant time.
ProbeKind classify_probe(std::span<const uint8_t> datagram, uint32_t source_ip, uint32_t tcp_peer_ip,
                         const uint8_t* token);

// For the launcher: the probe the agent accepts. With a token of at least 8 bytes (the
// session key the agent was given for that stream): "QVP1" + its first 8 bytes, accepted
// from any address. Without one (token_length < 8): "QVP1" alone, accepted only from the
// address the launcher's control connection came from.
std::vector<uint8_t> build_probe_datagram(const uint8_t* token, size_t token_length);
// The one-byte legacy probe (accepted only from the control connection's address).
std::vector<uint8_t> build_legacy_probe();

}  // namespace qv
