#include "net/packetizer.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"

namespace qv {
namespace {

// XOR in 16-byte vector steps (SSE2 or NEON at the baseline); the tail is bytewise.
typedef uint8_t Block16 __attribute__((vector_size(16)));

void xor_into(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        Block16 a[4], b[4];
        std::memcpy(a, dst + i, 64);
        std::memcpy(b, src + i, 64);
        for (int k = 0; k < 4; ++k) a[k] ^= b[k];
        std::memcpy(dst + i, a, 64);
    }
    for (; i + 16 <= n; i += 16) {
        Block16 a, b;
        std::memcpy(&a, dst + i, 16);
        std::memcpy(&b, src + i, 16);
        a ^= b;
        std::memcpy(dst + i, &a, 16);
    }
    for (; i < n; ++i) dst[i] ^= src[i];
}

std::vector<uint8_t> make_payload(const uint8_t* data, size_t n) {
    std::vector<uint8_t> p;
    p.reserve(n + kAeadTagSize);
    p.assign(data, data + n);
    return p;
}

}  // namespace

size_t Packetizer::repair_count(size_t count, bool keyframe) const {
    if (repair_frames_ == RepairFrames::KeyFramesOnly && !keyframe) return 0;
    return repair_packets_for(count);
}

size_t Packetizer::packet_count(size_t bytes, bool keyframe, uint32_t stream) const {
    if (bytes == 0) return 0;
    const size_t count = (bytes + kPayloadSize - 1) / kPayloadSize;
    if (count > kMaxPacketsPerFrame) return 0;
    return count + repair_count(count, keyframe) + (count == 1 && stream == kVideoStream ? 1 : 0);
}

size_t Packetizer::packetize(const FrameRef& frame, uint32_t stream, PacketSink& sink) const {
    const size_t n = frame.bitstream.size();
    if (n == 0) return 0;
    const size_t count = (n + kPayloadSize - 1) / kPayloadSize;
    if (count > kMaxPacketsPerFrame) {
        QV_LOG_ERROR("Packetizer: frame %u too large (%zu bytes -> %zu packets) — dropped", frame.frame_id, n, count);
        return 0;
    }
    const size_t repairs = repair_count(count, frame.keyframe);
    const uint8_t key = frame.keyframe ? PacketFlags::KEYFRAME : 0;
    const uint8_t audio = stream == kAudioStream ? PacketFlags::AUDIO : 0;
    const uint8_t* bits = frame.bitstream.data();
    auto data_payload = [&](size_t i) {
        const size_t off = i * kPayloadSize;
        return std::span<const uint8_t>(bits + off, std::min(kPayloadSize, n - off));
    };

    PacketHeader h;
    h.stream = stream;
    h.frame_id = frame.frame_id;
    h.count = uint16_t(count);
    h.fec_group = 0;
    for (size_t i = 0; i < count; ++i) {
        h.index = uint16_t(i);
        h.flags = uint8_t(key | audio | (i == count - 1 ? PacketFlags::END_OF_FRAME : 0));
        h.timestamp_us = i == 0 ? frame.capture_timestamp_us : 0;
        sink.packet(h, data_payload(i));
    }
    uint8_t repair[kPayloadSize];
    h.flags = uint8_t(PacketFlags::FEC_PACKET | key | audio);
    h.timestamp_us = 0;
    for (size_t r = 0; r < repairs; ++r) {
        h.index = uint16_t(count + r);
        h.fec_group = uint8_t(kFecGroupedFlag | r);
        // XOR straight from the bitstream: a short last payload acts as zero-padded.
        const size_t first = r * kRepairGroupSize;
        const size_t end = std::min(first + kRepairGroupSize, count);
        const auto head = data_payload(first);
        std::memcpy(repair, head.data(), head.size());
        std::memset(repair + head.size(), 0, kPayloadSize - head.size());
        for (size_t i = first + 1; i < end; ++i) {
            const auto more = data_payload(i);
            xor_into(repair, more.data(), more.size());
        }
        sink.packet(h, repair);
    }
    if (count == 1 && stream == kVideoStream) {
        // A one-packet video frame goes out twice, identical.
        h.index = 0;
        h.fec_group = 0;
        h.flags = uint8_t(key | audio | PacketFlags::END_OF_FRAME);
        h.timestamp_us = frame.capture_timestamp_us;
        sink.packet(h, data_payload(0));
        return 2;
    }
    return count + repairs;
}

namespace {

// Owned copies with room for the tag, so sealing in place does not reallocate.
class AppendPackets final : public PacketSink {
public:
    explicit AppendPackets(std::vector<OutgoingPacket>& out) : out_(out) {}
    void packet(const PacketHeader& header, std::span<const uint8_t> payload) override {
        OutgoingPacket& p = out_.emplace_back();
        p.header = header;
        p.payload = make_payload(payload.data(), payload.size());
    }

private:
    std::vector<OutgoingPacket>& out_;
};

}  // namespace

void Packetizer::packetize(const FrameRef& frame, uint32_t stream, std::vector<OutgoingPacket>& out) const {
    out.reserve(out.size() + packet_count(frame.bitstream.size(), frame.keyframe, stream));
    AppendPackets sink(out);
    packetize(frame, stream, sink);
}

}  // namespace qv
