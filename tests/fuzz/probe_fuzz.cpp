// The hole-punch probe classifier: the first accepted probe moves the media destination, so a
// datagram from another address moves it only with the stream's token, and nothing else moves
// it at all. Input: one byte of settings (bit 0 token set, bit 1 sent from the TCP peer's
// address), eight token bytes, then the datagram as the listener reads it (at most 64 bytes).
#include <cstring>
#include <span>

#include "net/probe.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace qv;

constexpr uint32_t kPeerIp = 0x0100007f;   // 127.0.0.1
constexpr uint32_t kOtherIp = 0x0200007f;  // 127.0.0.2

bool has_magic(std::span<const uint8_t> d) {
    return d.size() >= sizeof kProbeMagic && std::memcmp(d.data(), kProbeMagic, sizeof kProbeMagic) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Bytes in(data, size);
    const uint8_t settings = in.u8();
    uint8_t token[kProbeTokenSize];
    in.take(token, sizeof token);
    uint8_t datagram[kProbeReadLimit];
    const size_t n = in.take(datagram, sizeof datagram);

    const bool with_token = settings & 1;
    const bool from_peer = settings & 2;
    const std::span<const uint8_t> d(datagram, n);
    const ProbeKind kind =
        classify_probe(d, from_peer ? kPeerIp : kOtherIp, kPeerIp, with_token ? token : nullptr);

    switch (kind) {
        case ProbeKind::Invalid:
            break;
        case ProbeKind::Legacy:
            QV_FUZZ_CHECK(n == 1 && datagram[0] == 0 && from_peer);
            break;
        case ProbeKind::HolePunch:
            QV_FUZZ_CHECK(has_magic(d));
            if (with_token) {
                QV_FUZZ_CHECK(n == kProbeWithTokenSize);
                QV_FUZZ_CHECK(std::memcmp(datagram + sizeof kProbeMagic, token, kProbeTokenSize) == 0);
            } else {
                QV_FUZZ_CHECK(from_peer);
            }
            break;
    }
    // What the launcher builds is accepted from anywhere with the token, and only from the peer without.
    const auto built = build_probe_datagram(token, with_token ? kProbeTokenSize : 0);
    QV_FUZZ_CHECK(classify_probe(built, kOtherIp, kPeerIp, with_token ? token : nullptr) ==
                  (with_token ? ProbeKind::HolePunch : ProbeKind::Invalid));
    QV_FUZZ_CHECK(classify_probe(built, kPeerIp, kPeerIp, with_token ? token : nullptr) ==
                  ProbeKind::HolePunch);
    return 0;
}
