#include "net/packetizer.h"

#include <algorithm>
#include <cmath>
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

void Packetizer::set_repair_ratio(float ratio) {
    if (!(ratio > 0.0f)) ratio = 0.0f;  // negative and NaN
    if (ratio > 0.5f) ratio = 0.5f;
    ratio_e4_ = uint32_t(std::lround(double(ratio) * 10000.0));
}

size_t Packetizer::repair_count(size_t count, bool keyframe) const {
    if (ratio_e4_ == 0 && !keyframe) return 0;
    return repair_packets_for(count);
}

void Packetizer::packetize(const FrameRef& frame, uint32_t stream, std::vector<OutgoingPacket>& out) const {
    const size_t n = frame.bitstream.size();
    if (n == 0) return;
    const size_t count = (n + kPayloadSize - 1) / kPayloadSize;
    if (count > kMaxPacketsPerFrame) {
        QV_LOG_ERROR("Packetizer: frame %u too large (%zu bytes -> %zu packets) — dropped", frame.frame_id, n, count);
        return;
    }
    const size_t repairs = repair_count(count, frame.keyframe);
    const bool duplicate = count == 1 && stream == kVideoStream;
    const uint8_t key = frame.keyframe ? PacketFlags::KEYFRAME : 0;
    const uint8_t audio = stream == kAudioStream ? PacketFlags::AUDIO : 0;
    const uint8_t* bits = frame.bitstream.data();

    out.reserve(out.size() + count + repairs + (duplicate ? 1 : 0));
    const size_t first_data = out.size();
    for (size_t i = 0; i < count; ++i) {
        const size_t off = i * kPayloadSize;
        const size_t len = std::min(kPayloadSize, n - off);
        OutgoingPacket& p = out.emplace_back();
        p.header.stream = stream;
        p.header.frame_id = frame.frame_id;
        p.header.index = uint16_t(i);
        p.header.count = uint16_t(count);
        p.header.flags = uint8_t(key | audio | (i == count - 1 ? PacketFlags::END_OF_FRAME : 0));
        p.header.fec_group = 0;
        p.header.timestamp_us = i == 0 ? frame.capture_timestamp_us : 0;
        p.payload = make_payload(bits + off, len);
    }
    for (size_t r = 0; r < repairs; ++r) {
        OutgoingPacket& p = out.emplace_back();
        p.header.stream = stream;
        p.header.frame_id = frame.frame_id;
        p.header.index = uint16_t(count + r);
        p.header.count = uint16_t(count);
        p.header.flags = uint8_t(PacketFlags::FEC_PACKET | key | audio);
        p.header.fec_group = uint8_t(kFecGroupedFlag | r);
        p.header.timestamp_us = 0;
        // XOR straight from the bitstream: a short last payload acts as zero-padded.
        const size_t first = r * kRepairGroupSize;
        const size_t end = std::min(first + kRepairGroupSize, count);
        const size_t first_len = std::min(kPayloadSize, n - first * kPayloadSize);
        p.payload.reserve(kPayloadSize + kAeadTagSize);
        p.payload.assign(bits + first * kPayloadSize, bits + first * kPayloadSize + first_len);
        p.payload.resize(kPayloadSize, 0);
        for (size_t i = first + 1; i < end; ++i) {
            const size_t off = i * kPayloadSize;
            xor_into(p.payload.data(), bits + off, std::min(kPayloadSize, n - off));
        }
    }
    if (duplicate) {
        OutgoingPacket copy = out[first_data];
        copy.payload.reserve(copy.payload.size() + kAeadTagSize);
        out.push_back(std::move(copy));
    }
}

}  // namespace qv
