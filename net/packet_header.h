#pragma once
// The media datagram header: 22 bytes in the clear, followed by the sealed payload.
//
//   0      4          8      10     12  13  14                      22
//   +------+----------+------+------+---+---+-----------------------+----------------
//   |stream| frame_id |index |count |flg|fec|     timestamp_us      | ciphertext+tag
//   +------+----------+------+------+---+---+-----------------------+----------------
//
// All fields little-endian. The 22 bytes are also the associated data of the seal, and
// stream/frame_id/index (plus the parity pad) form the nonce, so the nonce is never sent.
#include <cstddef>
#include <cstdint>

namespace qv {

struct PacketHeader {
    uint32_t stream = 0;
    uint32_t frame_id = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    uint8_t flags = 0;
    uint8_t fec_group = 0;
    uint64_t timestamp_us = 0;
} __attribute__((packed));

static_assert(sizeof(PacketHeader) == 22);
static_assert(offsetof(PacketHeader, stream) == 0);
static_assert(offsetof(PacketHeader, frame_id) == 4);
static_assert(offsetof(PacketHeader, index) == 8);
static_assert(offsetof(PacketHeader, count) == 10);
static_assert(offsetof(PacketHeader, flags) == 12);
static_assert(offsetof(PacketHeader, fec_group) == 13);
static_assert(offsetof(PacketHeader, timestamp_us) == 14);

// Values of PacketHeader::flags.
struct PacketFlags {
    static constexpr uint8_t KEYFRAME = 0x01;      // every packet of a key frame
    static constexpr uint8_t FEC_PACKET = 0x02;    // video XOR repair packet
    static constexpr uint8_t AUDIO = 0x04;         // every packet of stream 2
    static constexpr uint8_t END_OF_FRAME = 0x08;  // last video data packet, every audio data packet
    static constexpr uint8_t P5_RFI = 0x10;         // reserved for reference invalidation; never sent
    static constexpr uint8_t AUDIO_PARITY = 0x20;  // audio parity symbol
};

inline constexpr uint32_t kVideoStream = 1;
inline constexpr uint32_t kAudioStream = 2;
inline constexpr size_t kPacketHeaderSize = sizeof(PacketHeader);
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kMediaKeySize = 32;
inline constexpr size_t kNonceSize = 12;
// Header plus ciphertext never exceeds this (UdpSender refuses larger datagrams).
inline constexpr size_t kMaxDatagramSize = 1264;
// Bit 7 of fec_group marks the grouped XOR scheme on every video repair packet.
inline constexpr uint8_t kFecGroupedFlag = 0x80;
// Nonce bytes 10-11 of an audio parity symbol, so it never reuses a data packet's nonce.
inline constexpr uint16_t kParityNoncePad = 0xA5C3;

// The header's wire bytes (explicit little-endian stores, independent of host order).
void write_header(const PacketHeader& header, uint8_t out[kPacketHeaderSize]);
// Reads a header from at least kPacketHeaderSize bytes.
PacketHeader read_header(const uint8_t* in);

}  // namespace qv
