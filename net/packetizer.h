#pragma once
// Cuts one encoded access unit into 1162-byte payloads under PacketHeaders and adds one
// XOR repair packet per group of eight data packets. Plaintext only: sealing and sending
// happen afterwards (Encryption, UdpSender).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/packet_header.h"

namespace qv {

inline constexpr size_t kPayloadSize = 1162;  // + 22 header + 16 tag = 1200-byte datagram
inline constexpr size_t kRepairGroupSize = 8;
inline constexpr size_t kMaxRepairPackets = 255;
inline constexpr size_t kMaxPacketsPerFrame = 65535;  // index is 16 bits wide

// Repair packets of a frame of `count` data packets when it is repaired at all:
// one per group of eight, at most 255, and never past index 65534.
inline size_t repair_packets_for(size_t count) {
    if (count <= 1 || count > kMaxPacketsPerFrame) return 0;
    size_t r = (count + kRepairGroupSize - 1) / kRepairGroupSize;
    if (r > kMaxRepairPackets) r = kMaxRepairPackets;
    if (count + r > kMaxPacketsPerFrame) r = kMaxPacketsPerFrame - count;
    return r;
}

// Which frames carry repair packets. Key frames always do: a lost key frame leaves the player
// without a picture until the next one.
enum class RepairFrames : uint8_t { KeyFramesOnly, Every };

struct OutgoingPacket {
    PacketHeader header;
    std::vector<uint8_t> payload;
};

// What the packetizer reads from an encoded frame (the encoder's EncodedFrame lives above
// this library, so callers pass a view of it).
struct FrameRef {
    std::span<const uint8_t> bitstream;
    uint32_t frame_id = 0;
    uint64_t capture_timestamp_us = 0;
    bool keyframe = false;
};

// Receives one frame's packets in wire order. The payload is plaintext and only valid during
// the call (data payloads point into the bitstream, repair payloads into a scratch buffer).
class PacketSink {
public:
    virtual void packet(const PacketHeader& header, std::span<const uint8_t> payload) = 0;

protected:
    ~PacketSink() = default;
};

class Packetizer {
public:
    // The repair is always one packet per group of eight data packets (repair_packets_for);
    // this says which frames get it. KeyFramesOnly until set.
    void set_repair_frames(RepairFrames frames) { repair_frames_ = frames; }
    RepairFrames repair_frames() const { return repair_frames_; }

    // Appends the frame's packets to `out` (not cleared): data packets in index order, then
    // repair packets in group order, then, for a one-packet stream-1 frame, the data packet
    // again. A frame of more than 65535 packets is logged and appends nothing.
    // Payload vectors are allocated with room for the 16-byte tag, so sealing in place
    // (Encryption::encrypt_packet with out == plaintext after a resize) does not reallocate.
    void packetize(const FrameRef& frame, uint32_t stream, std::vector<OutgoingPacket>& out) const;
    // The same packets handed to `sink` one by one, without allocating. Returns their number
    // (0 for an empty or oversized frame).
    size_t packetize(const FrameRef& frame, uint32_t stream, PacketSink& sink) const;
    // Packets of a frame of `bytes` bitstream bytes (duplicate included), 0 when it is dropped.
    size_t packet_count(size_t bytes, bool keyframe, uint32_t stream) const;

    // Number of repair packets for a frame of `count` data packets.
    size_t repair_count(size_t count, bool keyframe) const;

private:
    RepairFrames repair_frames_ = RepairFrames::KeyFramesOnly;
};

}  // namespace qv
