#pragma once
// Where media go: the launcher's self-reported address against the TCP peer's.
#include <string>

namespace qv {

// True only for a dotted IPv4 address in 10/8, 172.16/12, 192.168/16 or 127/8.
// Host names, IPv6 and malformed text are not private.
bool is_private_ip(const std::string& text);

// Auth-time rule for the reported "udp_ip" (logs its INFO/WARN line):
//  - empty                       -> empty
//  - equal to the TCP peer       -> kept
//  - a private IPv4 address      -> kept (a LAN launcher may name another interface)
//  - anything else               -> the TCP peer address (a public address other than the peer's
//                                   is never trusted: it would aim the stream at a third party)
std::string normalise_udp_ip(const std::string& tcp_remote_ip, const std::string& reported_udp_ip);

// After the handshake: the destination for media. Empty when neither address is known.
// A private self-reported address is used only when the TCP peer is private too (or unknown);
// from a public peer it means a cross-internet session, so the peer address wins.
std::string choose_udp_destination(const std::string& udp_ip, const std::string& tcp_remote_ip);

// Peer text made safe for one log line: control bytes become '?', long text is cut.
std::string log_excerpt(const std::string& text, size_t max_bytes = 64);

}  // namespace qv
