// Media header bytes, nonce rule and ChaCha20-Poly1305 sealing.
#include "net/encryption.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "tests/support/log_capture.h"

namespace qv {
namespace {

std::array<uint8_t, 32> make_key(uint8_t seed) {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + 7 * i);
    return k;
}

std::vector<uint8_t> make_payload(size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 131 + 17);
    return p;
}

TEST(PacketHeader, WireBytesAreLittleEndianAtTheTabledOffsets) {
    PacketHeader h;
    h.stream = 0x04030201;
    h.frame_id = 0x08070605;
    h.index = 0x0A09;
    h.count = 0x0C0B;
    h.flags = 0x0D;
    h.fec_group = 0x0E;
    h.timestamp_us = 0x161514131211100FULL;
    uint8_t wire[kPacketHeaderSize];
    write_header(h, wire);
    for (size_t i = 0; i < kPacketHeaderSize; ++i) EXPECT_EQ(wire[i], uint8_t(i + 1)) << "byte " << i;

    // The packed struct is the wire layout on this (little-endian) host as well.
    EXPECT_EQ(std::memcmp(&h, wire, kPacketHeaderSize), 0);

    PacketHeader back = read_header(wire);
    EXPECT_EQ(back.stream, h.stream);
    EXPECT_EQ(back.frame_id, h.frame_id);
    EXPECT_EQ(back.index, h.index);
    EXPECT_EQ(back.count, h.count);
    EXPECT_EQ(back.flags, h.flags);
    EXPECT_EQ(back.fec_group, h.fec_group);
    EXPECT_EQ(back.timestamp_us, h.timestamp_us);
}

TEST(PacketHeader, FlagValuesNeverAlias) {
    const uint8_t flags[] = {PacketFlags::KEYFRAME, PacketFlags::FEC_PACKET,   PacketFlags::AUDIO,
                             PacketFlags::END_OF_FRAME, PacketFlags::P5_RFI, PacketFlags::AUDIO_PARITY};
    const uint8_t expected[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20};
    uint8_t seen = 0;
    for (size_t i = 0; i < std::size(flags); ++i) {
        EXPECT_EQ(flags[i], expected[i]);
        EXPECT_EQ(seen & flags[i], 0);
        seen |= flags[i];
    }
}

TEST(Nonce, BuiltFromStreamFrameIndexAndParityPad) {
    struct Case {
        const char* name;
        uint32_t stream, frame_id;
        uint16_t index;
        uint8_t flags;
        std::array<uint8_t, 12> nonce;
    };
    const Case cases[] = {
        {"video data", 1, 0x11223344, 0x0102, 0x09, {1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x02, 0x01, 0, 0}},
        {"video repair", 1, 7, 9, 0x03, {1, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0}},
        {"audio data", 2, 500, 0, 0x0C, {2, 0, 0, 0, 0xF4, 0x01, 0, 0, 0, 0, 0, 0}},
        {"audio parity 0", 2, 500, 0, 0x24, {2, 0, 0, 0, 0xF4, 0x01, 0, 0, 0, 0, 0xC3, 0xA5}},
        {"audio parity 1", 2, 500, 1, 0x24, {2, 0, 0, 0, 0xF4, 0x01, 0, 0, 1, 0, 0xC3, 0xA5}},
        // count, fec_group, timestamp and the other flags stay out of the nonce.
        {"reserved flag ignored", 1, 7, 9, 0x1F, {1, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        PacketHeader h;
        h.stream = c.stream;
        h.frame_id = c.frame_id;
        h.index = c.index;
        h.flags = c.flags;
        h.count = 77;
        h.fec_group = 0x85;
        h.timestamp_us = 123456789;
        std::array<uint8_t, 12> nonce{};
        Encryption::build_nonce(h, nonce.data());
        EXPECT_EQ(nonce, c.nonce) << c.name;
        std::array<uint8_t, 12> direct{};
        build_media_nonce(c.stream, c.frame_id, c.index, c.flags, direct.data());
        EXPECT_EQ(direct, c.nonce) << c.name;
    }
}

// The seal equals libsodium's own over hand-written associated data and nonce bytes.
TEST(Encryption, SealMatchesRawAeadOverTheWireHeader) {
    auto key = make_key(3);
    Encryption enc;
    ASSERT_TRUE(enc.set_key(key.data(), key.size()));
    PacketHeader h;
    h.stream = 1;
    h.frame_id = 0x01020304;
    h.index = 5;
    h.count = 6;
    h.flags = PacketFlags::KEYFRAME | PacketFlags::END_OF_FRAME;
    h.timestamp_us = 0x0102030405060708ULL;
    const uint8_t ad[22] = {1, 0, 0, 0, 4, 3, 2, 1, 5, 0, 6, 0, 0x09, 0x00, 8, 7, 6, 5, 4, 3, 2, 1};
    const uint8_t nonce[12] = {1, 0, 0, 0, 4, 3, 2, 1, 5, 0, 0, 0};
    auto payload = make_payload(300);

    std::vector<uint8_t> expected(payload.size() + 16);
    unsigned long long n = 0;
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), &n, payload.data(), payload.size(), ad, 22,
                                                        nullptr, nonce, key.data()),
              0);
    std::vector<uint8_t> sealed(payload.size() + 16);
    size_t len = 0;
    ASSERT_TRUE(enc.encrypt_packet(h, payload.data(), payload.size(), sealed.data(), len));
    EXPECT_EQ(len, payload.size() + 16);
    EXPECT_EQ(sealed, expected);
}

TEST(Encryption, SizesRoundTripAndInPlaceSealing) {
    auto key = make_key(9);
    Encryption enc;
    ASSERT_TRUE(enc.set_key(key.data(), key.size()));
    for (size_t size : {size_t(0), size_t(1), size_t(1162)}) {
        PacketHeader h;
        h.stream = 1;
        h.frame_id = 42;
        h.count = 1;
        auto payload = make_payload(size);
        std::vector<uint8_t> sealed(size + 16);
        size_t len = 99;
        ASSERT_TRUE(enc.encrypt_packet(h, payload.data(), size, sealed.data(), len)) << size;
        EXPECT_EQ(len, size + 16);
        if (size == 1162) {
            EXPECT_EQ(kPacketHeaderSize + len, 1200u);
        }

        std::vector<uint8_t> opened(size + 1);
        size_t out = 99;
        ASSERT_TRUE(decrypt_packet_with_key(key.data(), h, sealed.data(), len, opened.data(), out)) << size;
        EXPECT_EQ(out, size);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), opened.begin()));

        // In place: the buffer holds the plaintext and has room for the tag.
        std::vector<uint8_t> buf = payload;
        buf.resize(size + 16);
        ASSERT_TRUE(enc.encrypt_packet(h, buf.data(), size, buf.data(), len));
        EXPECT_EQ(buf, sealed) << size;
    }
}

TEST(Encryption, AnyChangedHeaderCiphertextOrTagByteFailsToOpen) {
    auto key = make_key(1);
    Encryption enc;
    ASSERT_TRUE(enc.set_key(key.data(), key.size()));
    PacketHeader h;
    h.stream = 1;
    h.frame_id = 1000;
    h.index = 3;
    h.count = 9;
    h.timestamp_us = 55;
    auto payload = make_payload(64);
    std::vector<uint8_t> datagram(kPacketHeaderSize + payload.size() + 16);
    write_header(h, datagram.data());
    size_t len = 0;
    ASSERT_TRUE(enc.encrypt_packet(h, payload.data(), payload.size(), datagram.data() + kPacketHeaderSize, len));

    auto opens = [&](const std::vector<uint8_t>& d, const uint8_t* k) {
        std::vector<uint8_t> out(d.size());
        size_t n = 0;
        return decrypt_packet_with_key(k, read_header(d.data()), d.data() + kPacketHeaderSize,
                                       d.size() - kPacketHeaderSize, out.data(), n);
    };
    ASSERT_TRUE(opens(datagram, key.data()));
    for (size_t i = 0; i < datagram.size(); ++i) {
        for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
            auto bad = datagram;
            bad[i] ^= bit;
            EXPECT_FALSE(opens(bad, key.data())) << "byte " << i << " bit " << int(bit);
        }
    }
    auto other = make_key(2);
    EXPECT_FALSE(opens(datagram, other.data()));

    // Shorter than a tag never opens, not even an empty ciphertext.
    std::vector<uint8_t> out(16);
    size_t n = 0;
    EXPECT_FALSE(decrypt_packet_with_key(key.data(), h, datagram.data() + kPacketHeaderSize, 15, out.data(), n));
    EXPECT_FALSE(decrypt_packet_with_key(key.data(), h, datagram.data() + kPacketHeaderSize, 0, out.data(), n));
}

TEST(Encryption, ParitySymbolAndDataPacketOfOneBaseDoNotShareAKeystream) {
    auto key = make_key(4);
    Encryption enc;
    ASSERT_TRUE(enc.set_key(key.data(), key.size()));
    auto payload = make_payload(40);
    auto seal = [&](uint16_t index, uint8_t flags) {
        PacketHeader h;
        h.stream = 2;
        h.frame_id = 9000;
        h.index = index;
        h.count = flags & PacketFlags::AUDIO_PARITY ? 4 : 1;
        h.flags = flags;
        std::vector<uint8_t> out(payload.size() + 16);
        size_t n = 0;
        EXPECT_TRUE(enc.encrypt_packet(h, payload.data(), payload.size(), out.data(), n));
        return std::vector<uint8_t>(out.begin(), out.begin() + 40);  // keystream XOR payload
    };
    auto data = seal(0, 0x0C);
    auto parity0 = seal(0, 0x24);
    auto parity1 = seal(1, 0x24);
    EXPECT_NE(data, parity0);
    EXPECT_NE(parity0, parity1);
    EXPECT_NE(data, parity1);
}

TEST(Encryption, WrongKeySizeKeepsTheEarlierKey) {
    test::LogCapture log;
    auto key = make_key(5);
    Encryption enc;
    PacketHeader h;
    h.stream = 1;
    uint8_t pt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[24];
    size_t len = 77;
    EXPECT_FALSE(enc.encrypt_packet(h, pt, sizeof pt, out, len));  // no key yet: silent
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(log.contains("Encryption: ietf_encrypt failed"));

    ASSERT_TRUE(enc.set_key(key.data(), 32));
    EXPECT_TRUE(log.contains("[INFO ] Encryption: key set"));
    auto other = make_key(6);
    for (size_t bad_len : {size_t(16), size_t(33)}) {
        EXPECT_FALSE(enc.set_key(other.data(), bad_len));
        EXPECT_TRUE(log.contains("[ERROR] Encryption: invalid key size " + std::to_string(bad_len) + " (expected 32)"));
    }
    ASSERT_TRUE(enc.encrypt_packet(h, pt, sizeof pt, out, len));
    uint8_t back[8];
    size_t n = 0;
    EXPECT_TRUE(decrypt_packet_with_key(key.data(), h, out, len, back, n));
    EXPECT_FALSE(decrypt_packet_with_key(other.data(), h, out, len, back, n));

    Encryption fresh;
    EXPECT_FALSE(fresh.set_key(key.data(), 16));
    EXPECT_FALSE(fresh.has_key());
    EXPECT_FALSE(fresh.encrypt_packet(h, pt, sizeof pt, out, len));
}

}  // namespace
}  // namespace qv
