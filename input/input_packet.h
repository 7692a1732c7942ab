#pragma once
// The launcher's input and media-feedback packet, and its sealed datagram.
//
//   datagram (56 bytes, to UDP port_base + 2)
//   +--------------+----------------------------------------------+
//   | nonce (12)   | ChaCha20-Poly1305 IETF: InputPacket (28) + tag (16) |
//   +--------------+----------------------------------------------+
//   no associated data; key = the session's input key.
//
//   InputPacket (28 bytes, little-endian)
//   0 version (=1) | 1 type | 2..3 seq | 4..11 not read | 12..27 payload by type
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/byte_order.h"

namespace qv {

struct InputPacket {
    uint8_t version = 1;
    uint8_t type = 0;
    uint16_t seq = 0;
    uint8_t reserved[8] = {};
    uint8_t payload[16] = {};  // packet offsets 12..27

    // Field access by offset from the start of the packet (12..27).
    constexpr uint8_t u8_at(size_t offset) const { return payload[offset - 12]; }
    constexpr uint16_t u16_at(size_t offset) const { return load_le16(payload + (offset - 12)); }
    constexpr int16_t i16_at(size_t offset) const { return int16_t(u16_at(offset)); }
    constexpr uint32_t u32_at(size_t offset) const { return load_le32(payload + (offset - 12)); }
    constexpr void set_u8(size_t offset, uint8_t v) { payload[offset - 12] = v; }
    constexpr void set_u16(size_t offset, uint16_t v) { store_le16(payload + (offset - 12), v); }
    constexpr void set_u32(size_t offset, uint32_t v) { store_le32(payload + (offset - 12), v); }
} __attribute__((packed));

// The in-memory layout is the wire layout, `seq` included.
static_assert(std::endian::native == std::endian::little, "InputPacket is little-endian on the wire");
static_assert(sizeof(InputPacket) == 28);
static_assert(offsetof(InputPacket, type) == 1);
static_assert(offsetof(InputPacket, seq) == 2);
static_assert(offsetof(InputPacket, reserved) == 4);
static_assert(offsetof(InputPacket, payload) == 12);

enum InputType : uint8_t {
    kInputMotion = 0,       // 12: i16 dx, 14: i16 dy, 16: u8 button mask
    kInputButtons = 1,      // 16: u8 button mask (bit 0 left, 1 right, 2 middle)
    kInputWheel = 2,        // 14: i16 delta, 120 per notch
    kInputKeyDown = 3,      // 12: u16 virtual key, 14: u8 scan (set 1), 15: u8 flags (0x02 extended)
    kInputKeyUp = 4,        // as key down
    kFeedbackGeneric = 6,   // nothing read
    kFeedbackKeyframe = 7,  // key-frame / reference-invalidation request
    kFeedbackStats = 8,     // 12: u16 loss (1/100 %), 14: u16 rtt ms, 16: u16 fps x10, 24: u8 flags
};

inline constexpr uint8_t kInputVersion = 1;
inline constexpr uint8_t kKeyFlagExtended = 0x02;
inline constexpr size_t kInputKeySize = 32;
inline constexpr size_t kInputNonceSize = 12;
inline constexpr size_t kInputTagSize = 16;
inline constexpr size_t kInputDatagramSize = kInputNonceSize + sizeof(InputPacket) + kInputTagSize;
static_assert(kInputDatagramSize == 56);

// A type-7 reference-invalidation request: 12 last delivered frame, 16 first and 20 last missing
// frame, 26 flags (0x01: epoch), 27 attempt; 24..25 are not read. All payload bytes 0 asks for a
// plain key frame.
constexpr InputPacket invalidation_request(uint32_t last_delivered, uint32_t first_missing,
                                           uint32_t last_missing, uint8_t flags, uint8_t attempt) {
    InputPacket p;
    p.type = kFeedbackKeyframe;
    p.set_u32(12, last_delivered);
    p.set_u32(16, first_missing);
    p.set_u32(20, last_missing);
    p.set_u8(26, flags);
    p.set_u8(27, attempt);
    return p;
}

inline bool is_feedback_type(uint8_t type) {
    return type == kFeedbackGeneric || type == kFeedbackKeyframe || type == kFeedbackStats;
}

// A 12-byte nonce from a per-key random salt and a counter that the sender never repeats
// under that key: salt (LE32) then counter (LE64). The salt keeps two senders that share a
// derived key (a launcher that reconnects and restarts its counter) from reusing a nonce.
void make_input_nonce(uint32_t salt, uint64_t counter, uint8_t nonce[kInputNonceSize]);

// Builds the 56-byte datagram: the nonce in the clear, then `packet` sealed under `key`
// (32 bytes). Pure apart from libsodium; the caller picks a nonce it never reuses under
// this key (see make_input_nonce). False only when libsodium cannot start or refuses.
bool seal_input_datagram(const InputPacket& packet, const uint8_t key[kInputKeySize],
                         const uint8_t nonce[kInputNonceSize], uint8_t out[kInputDatagramSize]);

// Convenience for the launcher: `packet` with its seq set to the low 16 bits of `sequence`,
// sealed with the nonce make_input_nonce(salt, sequence).
bool seal_input_datagram(InputPacket packet, const uint8_t key[kInputKeySize], uint32_t salt,
                         uint64_t sequence, uint8_t out[kInputDatagramSize]);

// Opens a 56-byte datagram under `key`. False on any other length or a failed tag.
bool open_input_datagram(const uint8_t* datagram, size_t length, const uint8_t key[kInputKeySize],
                         InputPacket& out);

}  // namespace qv
