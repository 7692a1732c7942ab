// Groups [1] to [3]: the media packet format, the session keys and the input packet.
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "control/session_keys.h"
#include "input/input_packet.h"
#include "net/encryption.h"
#include "net/packetizer.h"
#include "selftest/selftest_groups.h"

namespace qv {
namespace {

constexpr size_t kRoundtripFrameSize = 3986;  // three full payloads and one of 500 bytes
constexpr uint32_t kRoundtripFrameId = 42;
constexpr uint64_t kRoundtripTimestampUs = 1'234'567;

// Byte 0 is 7; from byte 1 (38) on, each byte is the previous one plus 31.
std::vector<uint8_t> roundtrip_frame() {
    std::vector<uint8_t> frame(kRoundtripFrameSize);
    frame[0] = 7;
    frame[1] = 38;
    for (size_t i = 2; i < frame.size(); ++i) frame[i] = uint8_t(frame[i - 1] + 31);
    return frame;
}

void fill_key(uint8_t* key, uint8_t first) {
    for (size_t i = 0; i < kMediaKeySize; ++i) key[i] = uint8_t(first + i);
}

std::string sizes_of(const std::vector<const OutgoingPacket*>& packets) {
    std::string text;
    for (const OutgoingPacket* p : packets)
        text += (text.empty() ? "" : ", ") + std::to_string(p->payload.size());
    return text.empty() ? "none" : text;
}

struct SealedPacket {
    const OutgoingPacket* plain;
    std::vector<uint8_t> sealed;
    bool ok = false;
};

bool opens_to(const MediaPacketPath& path, const uint8_t* key, const PacketHeader& header,
              const std::vector<uint8_t>& sealed, const std::vector<uint8_t>& expected) {
    std::vector<uint8_t> opened(sealed.size());
    size_t opened_length = 0;
    if (!path.open(key, header, sealed.data(), sealed.size(), opened.data(), opened_length)) return false;
    opened.resize(opened_length);
    return opened == expected;
}

void check_packet_split(CheckReport& report, const std::vector<const OutgoingPacket*>& data,
                        const std::vector<const OutgoingPacket*>& repair) {
    bool split = data.size() == 4;
    for (size_t i = 0; split && i < data.size(); ++i) {
        const bool last = i + 1 == data.size();
        const size_t size = data[i]->payload.size();
        split = data[i]->header.index == i && (last ? size > 0 && size < kPayloadSize : size == kPayloadSize);
    }
    if (!report.check(split, "frame split into 4 data packets"))
        report.detail("got %zu data packets of %s bytes (want 1162, 1162, 1162, 500)", data.size(),
                      sizes_of(data).c_str());

    const size_t groups = (data.size() + kRepairGroupSize - 1) / kRepairGroupSize;
    if (!report.check(repair.size() == groups && groups == 1, "repair symbol per parity group"))
        report.detail("got %zu repair packets for %zu data packets", repair.size(), data.size());

    const OutgoingPacket* unflagged = nullptr;
    for (const OutgoingPacket* p : repair)
        if (!(p->header.flags & PacketFlags::FEC_PACKET) || !(p->header.fec_group & kFecGroupedFlag))
            unflagged = p;
    if (!report.check(!repair.empty() && !unflagged, "repair symbols carry the grouped-scheme flag")) {
        if (unflagged)
            report.detail("repair packet %u has flags 0x%02x, fec_group 0x%02x",
                          unsigned(unflagged->header.index), unsigned(unflagged->header.flags),
                          unsigned(unflagged->header.fec_group));
        else
            report.detail("no repair packet to look at");
    }
}

}  // namespace

void packetize_as_the_agent(const FrameRef& frame, uint32_t stream, std::vector<OutgoingPacket>& out) {
    const Packetizer packetizer;  // ratio 0: key frames get their repair packets all the same
    packetizer.packetize(frame, stream, out);
}

bool seal_as_the_agent(const Encryption& encryption, const PacketHeader& header, const uint8_t* plain,
                       size_t length, uint8_t* out, size_t& out_length) {
    return encryption.encrypt_packet(header, plain, length, out, out_length);
}

bool seal_input_as_the_launcher(const InputPacket& packet, const uint8_t* key, const uint8_t* nonce,
                                uint8_t* datagram) {
    return seal_input_datagram(packet, key, nonce, datagram);
}

void check_packet_roundtrip(CheckReport& report, const MediaPacketPath& path) {
    report.line("[1] packetize/encrypt/depacketize/decrypt roundtrip");
    const std::vector<uint8_t> source = roundtrip_frame();
    std::vector<OutgoingPacket> packets;
    path.packetize(FrameRef{source, kRoundtripFrameId, kRoundtripTimestampUs, true}, kVideoStream, packets);
    std::vector<const OutgoingPacket*> data, repair;
    for (const OutgoingPacket& p : packets) (p.header.index < p.header.count ? data : repair).push_back(&p);
    check_packet_split(report, data, repair);

    uint8_t key[kMediaKeySize], other_key[kMediaKeySize];
    fill_key(key, 0x11);
    fill_key(other_key, 0x12);
    Encryption encryption;
    report.check(encryption.set_key(key, sizeof key), "encryption key set");

    std::vector<SealedPacket> sealed;
    for (const OutgoingPacket* p : data) {
        SealedPacket s{p, std::vector<uint8_t>(p->payload.size() + kAeadTagSize)};
        size_t length = 0;
        s.ok =
            path.seal(encryption, p->header, p->payload.data(), p->payload.size(), s.sealed.data(), length) &&
            length == p->payload.size() + kAeadTagSize;
        if (!report.check(s.ok, sealed.empty() ? "ciphertext = plaintext + 16B tag" : "ciphertext sizing"))
            report.detail("packet %u: %zu payload bytes sealed to %zu", unsigned(p->header.index),
                          p->payload.size(), length);
        s.sealed.resize(length);
        sealed.push_back(std::move(s));
    }

    std::vector<uint8_t> joined;
    int unopened = -1;
    for (const SealedPacket& s : sealed) {
        if (!s.ok || !opens_to(path, key, s.plain->header, s.sealed, s.plain->payload)) {
            if (unopened < 0) unopened = s.plain->header.index;
            continue;
        }
        joined.insert(joined.end(), s.plain->payload.begin(), s.plain->payload.end());
    }
    if (!report.check(!sealed.empty() && unopened < 0,
                      "every packet encrypted + authenticated + decrypted")) {
        if (sealed.empty())
            report.detail("no data packet to seal");
        else
            report.detail("packet %d did not seal or did not open to its payload", unopened);
    }
    if (!report.check(joined == source, "reassembled bitstream identical to source"))
        report.detail("%zu bytes reassembled from %zu sealed packets", joined.size(), sealed.size());

    const bool first_opens = !sealed.empty() && opens_to(path, key, sealed[0].plain->header, sealed[0].sealed,
                                                         sealed[0].plain->payload);
    bool tampered_opens = false, other_key_opens = false;
    if (first_opens) {
        std::vector<uint8_t> tampered = sealed[0].sealed;
        tampered.back() ^= 0x01;  // inside the 16-byte tag
        tampered_opens = opens_to(path, key, sealed[0].plain->header, tampered, sealed[0].plain->payload);
        other_key_opens =
            opens_to(path, other_key, sealed[0].plain->header, sealed[0].sealed, sealed[0].plain->payload);
    }
    if (!report.check(first_opens && !tampered_opens, "tampered tag rejected by Poly1305"))
        report.detail(first_opens ? "a packet with a flipped tag bit opened"
                                  : "no sealed packet to tamper with");
    if (!report.check(first_opens && !other_key_opens, "wrong key rejected"))
        report.detail(first_opens ? "a packet opened under another key" : "no sealed packet to open");
    sodium_memzero(key, sizeof key);
    sodium_memzero(other_key, sizeof other_key);
}

void check_key_derivation(CheckReport& report) {
    report.line("[2] libsodium KDF determinism");
    uint8_t master[kSessionKeySize];
    for (size_t i = 0; i < sizeof master; ++i) master[i] = uint8_t(i);
    uint8_t video[kSessionKeySize] = {}, video_again[kSessionKeySize] = {};
    uint8_t audio[kSessionKeySize] = {}, input[kSessionKeySize] = {};
    const bool video_derived = derive_session_key(master, kVideoKeyDerivation, video) &&
                               derive_session_key(master, kVideoKeyDerivation, video_again);
    if (!report.check(video_derived && std::memcmp(video, video_again, sizeof video) == 0,
                      "same inputs → same subkey"))
        report.detail(video_derived ? "two derivations of the video key differ"
                                    : "libsodium refused the derivation");

    const bool all_derived = video_derived && derive_session_key(master, kAudioKeyDerivation, audio) &&
                             derive_session_key(master, kInputKeyDerivation, input);
    const bool distinct = std::memcmp(video, audio, sizeof video) != 0 &&
                          std::memcmp(video, input, sizeof video) != 0 &&
                          std::memcmp(audio, input, sizeof audio) != 0;
    if (!report.check(all_derived && distinct, "distinct subkey_ids → distinct keys"))
        report.detail(all_derived ? "two of the video, audio and input keys are equal"
                                  : "libsodium refused the derivation");

    char hex[2 * kSessionKeySize + 1];
    sodium_bin2hex(hex, sizeof hex, video, sizeof video);
    report.info("video subkey (master=0..31): %s", hex);
    for (uint8_t* key : {master, video, video_again, audio, input}) sodium_memzero(key, kSessionKeySize);
}

void check_input_packet(CheckReport& report, const InputDatagramPath& path) {
    report.line("[3] input packet wire roundtrip");
    InputPacket packet;
    for (size_t i = 0; i < sizeof packet.reserved; ++i) packet.reserved[i] = uint8_t(0xA0 + i);
    for (size_t i = 0; i < sizeof packet.payload; ++i) packet.payload[i] = uint8_t(0x50 + 3 * i);
    packet.version = kInputVersion;
    packet.type = kInputKeyDown;
    packet.seq = 0xBEEF;
    packet.set_u16(12, 65);  // virtual key 'A'
    packet.set_u8(14, 30);   // scan code of A in set 1

    uint8_t key[kInputKeySize], nonce[kInputNonceSize];
    fill_key(key, 0x21);
    for (size_t i = 0; i < sizeof nonce; ++i) nonce[i] = uint8_t(0xC0 + i);

    // The datagram as the input channel carries it: nonce in the clear, then the sealed packet.
    uint8_t datagram[kInputDatagramSize] = {}, launcher_datagram[kInputDatagramSize] = {};
    std::memcpy(datagram, nonce, sizeof nonce);
    unsigned long long sealed_length = 0;
    const bool sealed =
        crypto_aead_chacha20poly1305_ietf_encrypt(datagram + kInputNonceSize, &sealed_length,
                                                  reinterpret_cast<const uint8_t*>(&packet), sizeof packet,
                                                  nullptr, 0, nullptr, nonce, key) == 0;
    const bool launcher_agrees = path.seal(packet, key, nonce, launcher_datagram) &&
                                 std::memcmp(datagram, launcher_datagram, sizeof datagram) == 0;
    if (!report.check(sealed && sealed_length == sizeof packet + kInputTagSize && launcher_agrees,
                      "input encrypts to 28+16B")) {
        if (sealed && sealed_length == sizeof packet + kInputTagSize)
            report.detail("seal_input_datagram built another datagram for the same packet, key and nonce");
        else
            report.detail("sealing %s, %llu bytes", sealed ? "succeeded" : "failed", sealed_length);
    }

    InputPacket opened;
    opened.version = 0;
    const bool decrypted = path.open(datagram, sizeof datagram, key, opened);
    report.check(decrypted, "input decrypts");
    const bool fields = decrypted && sizeof opened == 28 && opened.version == 1 &&
                        opened.type == kInputKeyDown && opened.seq == 0xBEEF && opened.u16_at(12) == 65 &&
                        opened.u8_at(14) == 30 && std::memcmp(&opened, &packet, sizeof packet) == 0;
    if (!report.check(fields, "decoded fields survive roundtrip"))
        report.detail("version %u type %u seq 0x%04X vk %u scan %u", unsigned(opened.version),
                      unsigned(opened.type), unsigned(opened.seq), unsigned(opened.u16_at(12)),
                      unsigned(opened.u8_at(14)));

    static_assert(sizeof(InputPacket) == 28 && alignof(InputPacket) == 1);
    report.fixed("InputPacket is 28 bytes packed");
    sodium_memzero(key, sizeof key);
}

}  // namespace qv
