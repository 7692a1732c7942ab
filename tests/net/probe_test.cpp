// The probe table as a pure function, and the launcher's probe builder against it.
#include "net/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

std::vector<uint8_t> bytes(std::string s) { return {s.begin(), s.end()}; }

TEST(Probe, ClassificationTable) {
    const uint32_t peer = inet_addr("127.0.0.1");
    const uint32_t other = inet_addr("127.0.0.9");  // only compared, never contacted
    const uint8_t token[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto with_token = bytes("QVP1");
    with_token.insert(with_token.end(), token, token + 8);
    auto wrong_token = with_token;
    wrong_token[11] ^= 1;
    auto long_token = with_token;
    long_token.push_back(0);
    auto short_token = with_token;
    short_token.pop_back();

    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        bool token_set;
        bool from_peer;
        ProbeKind kind;
    };
    const Case cases[] = {
        {"token, right", with_token, true, true, ProbeKind::HolePunch},
        {"token, right, any address", with_token, true, false, ProbeKind::HolePunch},
        {"token, one byte wrong", wrong_token, true, true, ProbeKind::Invalid},
        {"token, 13 bytes", long_token, true, true, ProbeKind::Invalid},
        {"token, 11 bytes", short_token, true, true, ProbeKind::Invalid},
        {"token set, magic only", bytes("QVP1"), true, true, ProbeKind::Invalid},
        {"no token, magic", bytes("QVP1"), false, true, ProbeKind::HolePunch},
        {"no token, magic and anything", bytes("QVP1 and the rest"), false, true, ProbeKind::HolePunch},
        {"no token, magic from elsewhere", bytes("QVP1"), false, false, ProbeKind::Invalid},
        {"no token, wrong magic", bytes("QVP2"), false, true, ProbeKind::Invalid},
        {"no token, three magic bytes", bytes("QVP"), false, true, ProbeKind::Invalid},
        {"legacy zero from peer", {0x00}, false, true, ProbeKind::Legacy},
        {"legacy zero from peer, token set", {0x00}, true, true, ProbeKind::Legacy},
        {"legacy zero from elsewhere", {0x00}, false, false, ProbeKind::Invalid},
        {"single 0x01", {0x01}, false, true, ProbeKind::Invalid},
        {"two zero bytes", {0x00, 0x00}, false, true, ProbeKind::Invalid},
        {"empty", {}, false, true, ProbeKind::Invalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_probe(c.datagram, c.from_peer ? peer : other, peer, c.token_set ? token : nullptr), c.kind)
            << c.name;
    }
}

TEST(Probe, BuiltProbesAreTheOnesAccepted) {
    const uint32_t peer = inet_addr("127.0.0.1");
    const uint32_t other = inet_addr("127.0.0.9");
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(200 - i);

    auto p = build_probe_datagram(key, sizeof key);
    ASSERT_EQ(p.size(), 12u);
    EXPECT_EQ(p[0], 0x51);
    EXPECT_EQ(p[3], 0x31);
    EXPECT_EQ(classify_probe(p, other, peer, key), ProbeKind::HolePunch);

    auto m = build_probe_datagram(key, 7);
    EXPECT_EQ(m, std::vector<uint8_t>({0x51, 0x56, 0x50, 0x31}));
    EXPECT_EQ(classify_probe(m, peer, peer, nullptr), ProbeKind::HolePunch);
    EXPECT_EQ(classify_probe(build_legacy_probe(), peer, peer, nullptr), ProbeKind::Legacy);
}

}  // namespace
}  // namespace qv
