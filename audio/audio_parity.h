#pragma once
// Audio parity: every four consecutive audio packets (sequence numbers 4k .. 4k+3) form a
// block, and two repair shards let the launcher rebuild any two lost packets of it. A repair
// shard travels as the sealed payload of a stream-2 media packet with flags AUDIO|AUDIO_PARITY:
// a 16-byte shard header, then the repair symbol of exactly shard_len bytes.
//
//   0          2     3     4     5     6          8          10         12         14         16
//   +----------+-----+-----+-----+-----+----------+----------+----------+----------+----------+
//   | shard_len|data |repr |repair ver | reserved | orig_len | orig_len | orig_len | orig_len |
//   |          |count|count|index|     |   (0)    |  slot 0  |  slot 1  |  slot 2  |  slot 3  |
//   +----------+-----+-----+-----+-----+----------+----------+----------+----------+----------+
//
// All fields little-endian. shard_len is the longest of the four packets (1 ... 1146, so a
// shard fits the 1162-byte media payload); each packet is zero-padded to it before encoding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/switch_value.h"  // audioparity::parse_switch_value, audio_parity_enabled
#include "net/packet_header.h"

namespace qv::audioparity {

struct ShardHeader {
    uint16_t shard_len = 0;
    uint8_t data_count = 0;
    uint8_t repair_count = 0;
    uint8_t repair_index = 0;
    uint8_t version = 0;
    uint16_t reserved = 0;
    uint16_t orig_len[4] = {};
} __attribute__((packed));

static_assert(sizeof(ShardHeader) == 16);
static_assert(offsetof(ShardHeader, shard_len) == 0);
static_assert(offsetof(ShardHeader, data_count) == 2);
static_assert(offsetof(ShardHeader, repair_count) == 3);
static_assert(offsetof(ShardHeader, repair_index) == 4);
static_assert(offsetof(ShardHeader, version) == 5);
static_assert(offsetof(ShardHeader, reserved) == 6);
static_assert(offsetof(ShardHeader, orig_len) == 8);
static_assert(offsetof(ShardHeader, orig_len) + 1 * sizeof(uint16_t) == 10);
static_assert(offsetof(ShardHeader, orig_len) + 2 * sizeof(uint16_t) == 12);
static_assert(offsetof(ShardHeader, orig_len) + 3 * sizeof(uint16_t) == 14);

inline constexpr unsigned kDataShards = 4;
inline constexpr unsigned kRepairShards = 2;
inline constexpr uint8_t kShardVersion = 1;
inline constexpr size_t kShardHeaderSize = sizeof(ShardHeader);
// 1146 + 16 = 1162, the media payload size.
inline constexpr size_t kMaxShardLen = 1146;
// Blocks with a longer packet get no parity (its two shards would cost more than they save).
inline constexpr size_t kMaxParityPacket = 1100;
// Room for one encoded shard: header and the longest symbol.
inline constexpr size_t kShardBufferSize = kShardHeaderSize + kMaxShardLen;
// Parity symbols carry `count` 4; their `index` is the repair number.
inline constexpr uint16_t kParityCount = kDataShards;
inline constexpr uint8_t kDataPacketFlags = PacketFlags::AUDIO | PacketFlags::END_OF_FRAME;
inline constexpr uint8_t kParitySymbolFlags = PacketFlags::AUDIO | PacketFlags::AUDIO_PARITY;

// The header of the audio data packet with this sequence number, encoded at `timestamp_us`.
constexpr PacketHeader data_packet_header(uint32_t sequence, uint64_t timestamp_us) {
    PacketHeader h;
    h.stream = kAudioStream;
    h.frame_id = sequence;
    h.index = 0;
    h.count = 1;
    h.flags = kDataPacketFlags;
    h.timestamp_us = timestamp_us;
    return h;
}

// The header of repair symbol `repair_index` of the block starting at `block_base`; it carries
// the timestamp of the block's fourth packet.
constexpr PacketHeader parity_symbol_header(uint32_t block_base, unsigned repair_index,
                                            uint64_t block_timestamp_us) {
    PacketHeader h;
    h.stream = kAudioStream;
    h.frame_id = block_base;
    h.index = uint16_t(repair_index);
    h.count = kParityCount;
    h.flags = kParitySymbolFlags;
    h.timestamp_us = block_timestamp_us;
    return h;
}

enum class Guard : uint8_t {
    Ok = 0,
    Truncated = 1,
    BadBlockLen = 2,
    BadRepairCount = 3,
    BadRepairIndex = 4,
    BadVersion = 5,
    BadShardLen = 6,
    BadOrigLen = 7,
    BadPayloadLen = 8,
    Duplicate = 9,
    BadIndex = 10,
    EncodeFailed = 11,
    DecodeFailed = 12,
};

// "ok", "truncated", ... "decode_failed"; "unknown" for any other value.
const char* guard_name(Guard guard);

// The media nonce rule (pad 0xA5C3 in bytes 10-11 when flags has AUDIO_PARITY).
void build_nonce(uint32_t stream, uint32_t frame_number, uint16_t index, uint8_t flags,
                 uint8_t nonce[kNonceSize]);

void write_shard_header(const ShardHeader& header, uint8_t out[kShardHeaderSize]);
ShardHeader read_shard_header(const uint8_t in[kShardHeaderSize]);

// Two repair shards (header + symbol) for four packets of 1 ... 1146 bytes. Each `out` buffer
// needs kShardBufferSize bytes; out_lengths receive 16 + shard_len.
Guard encode_block(const uint8_t* const data[kDataShards], const size_t lengths[kDataShards],
                   uint8_t* const out[kRepairShards], size_t out_lengths[kRepairShards]);

// Checks a shard header (first 16 bytes of `bytes`) and copies it out when it is "ok".
Guard parse_shard_header(const uint8_t* bytes, size_t length, ShardHeader& out);
// parse_shard_header, and the whole shard must be exactly 16 + shard_len bytes.
Guard parse_shard(const uint8_t* bytes, size_t length, ShardHeader& out);

// One block on the receiving side: the data packets that arrived and the repair symbols, and
// the packets that were lost rebuilt from any four of the six.
class BlockDecoder {
public:
    // Takes the block's geometry; a second header must agree with the first.
    bool init_from(const ShardHeader& header);
    // A data packet (index = slot 0-3, bytes as received) or a repair symbol (index 0-1, the
    // shard_len bytes after the shard header), with the block's shard header.
    Guard add(bool is_repair, unsigned index, const ShardHeader& header, const uint8_t* bytes, size_t length);
    bool have_all_sources() const;
    bool can_recover() const;
    // The four packets, each cut to its orig_len; false when fewer than four shards are held.
    bool recover(std::vector<std::vector<uint8_t>>& out) const;

private:
    bool header_matches(const ShardHeader& header) const;
    void take_header(const ShardHeader& header);

    bool header_known_ = false;
    uint16_t shard_len_ = 0;
    std::array<uint16_t, kDataShards> orig_len_{};
    std::array<std::vector<uint8_t>, kDataShards> sources_;
    std::array<std::vector<uint8_t>, kRepairShards> repairs_;
    std::array<bool, kDataShards> have_source_{};
    std::array<bool, kRepairShards> have_repair_{};
    unsigned held_ = 0;
};

}  // namespace qv::audioparity
