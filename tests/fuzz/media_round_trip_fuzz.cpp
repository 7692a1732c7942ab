// Video frames packetized with repair packets and sealed as the agent sends them, then carried
// over a hostile link (drops, duplicates, reordering, flipped bits, cuts, garbage, stalls,
// and odd packets sealed under the real key) into the launcher's FrameReassembler.
// Checks: a frame it hands out under a source frame's id is that frame, byte for byte (a
// rebuilt last packet may only lose trailing zero bytes, as documented), with its key-frame
// flag and capture time; damaged datagrams are refused; on a link that only duplicates and
// reorders, every frame arrives.
//
// Input: a frame count byte; per frame a u16 size, a flags byte (bit 0 key frame) and the
// frame's last byte; then one op byte per step (see the switch), some taking a byte or two.
#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include "net/encryption.h"
#include "net/frame_reassembler.h"
#include "net/packetizer.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace qv;

using Datagram = std::vector<uint8_t>;

constexpr uint8_t kKey[kMediaKeySize] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                         2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
constexpr uint32_t kForgedIdBase = 1000;  // odd authentic packets never share a source frame's id
constexpr size_t kMaxFrameBytes = 12 * kPayloadSize;

struct Source {
    std::vector<uint8_t> data;
    bool keyframe = false;
    uint64_t timestamp_us = 0;
};

Datagram seal(const Encryption& enc, const PacketHeader& h, const std::vector<uint8_t>& payload) {
    Datagram d(kPacketHeaderSize + payload.size() + kAeadTagSize);
    write_header(h, d.data());
    size_t n = 0;
    QV_FUZZ_CHECK(enc.encrypt_packet(h, payload.data(), payload.size(), d.data() + kPacketHeaderSize, n));
    return d;
}

std::vector<uint8_t> frame_bytes(uint32_t id, size_t size, uint8_t last) {
    std::vector<uint8_t> data(size);
    uint32_t x = id * 2654435761u + uint32_t(size);
    for (uint8_t& b : data) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    data.back() = last;
    return data;
}

// A rebuilt last data packet has no length on the wire: only zero bytes at the very end may go.
bool same_frame(const Source& src, const ReassembledFrame& got) {
    if (got.keyframe != src.keyframe) return false;
    if (got.timestamp_known && got.timestamp_us != src.timestamp_us) return false;
    if (!got.tail_length_inferred) return got.data == src.data;
    const size_t n = got.data.size();
    const size_t packets = (src.data.size() + kPayloadSize - 1) / kPayloadSize;
    if (n > src.data.size() || n <= (packets - 1) * kPayloadSize) return false;
    return std::equal(got.data.begin(), got.data.end(), src.data.begin()) &&
           std::all_of(src.data.begin() + std::ptrdiff_t(n), src.data.end(),
                       [](uint8_t b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Bytes in(data, size);
    Encryption enc;
    QV_FUZZ_CHECK(enc.set_key(kKey, sizeof kKey));
    Packetizer packetizer;
    packetizer.set_repair_frames(RepairFrames::Every);  // as the session sets it

    std::map<uint32_t, Source> sources;
    std::deque<Datagram> link;
    const uint32_t frames = 1 + in.u8() % 6;
    for (uint32_t id = 1; id <= frames; ++id) {
        Source& src = sources[id];
        const size_t bytes = 1 + in.u16() % kMaxFrameBytes;
        src.keyframe = in.u8() & 1;
        src.data = frame_bytes(id, bytes, in.u8());
        src.timestamp_us = 1000ull * id;
        std::vector<OutgoingPacket> packets;
        packetizer.packetize({src.data, id, src.timestamp_us, src.keyframe}, kVideoStream, packets);
        for (const OutgoingPacket& p : packets) link.push_back(seal(enc, p.header, p.payload));
    }

    FrameReassembler rx;
    QV_FUZZ_CHECK(rx.set_key(kKey, sizeof kKey));
    int64_t now_us = 0;
    bool lossless = true;  // only duplicates and reordering so far
    bool forged_authentic = false;
    std::map<uint32_t, int> handed_out;
    auto drain = [&] {
        ReassembledFrame f;
        while (rx.pop(f)) {
            auto it = sources.find(f.frame_id);
            if (it == sources.end()) {
                QV_FUZZ_CHECK(f.frame_id >= kForgedIdBase);
                continue;
            }
            QV_FUZZ_CHECK(same_frame(it->second, f));
            QV_FUZZ_CHECK(++handed_out[f.frame_id] == 1 || forged_authentic);
        }
    };
    auto push = [&](const Datagram& d) {
        const PushResult r = rx.push(d.data(), d.size(), now_us);
        drain();
        return r;
    };
    auto next = [&] {
        Datagram d = std::move(link.front());
        link.pop_front();
        return d;
    };

    while (!in.empty() && !link.empty()) {
        const uint8_t op = in.u8();
        switch (op % 9) {
            case 0:  // deliver
                push(next());
                break;
            case 1:  // lose
                next();
                lossless = false;
                break;
            case 2:  // deliver, and again later
                link.push_back(link.front());
                push(next());
                break;
            case 3:  // reorder
                if (link.size() > 1) std::swap(link[0], link[1]);
                break;
            case 4: {  // flip one bit
                Datagram d = next();
                d[in.u16() % d.size()] ^= uint8_t(1u << (op >> 5));
                QV_FUZZ_CHECK(push(d) == PushResult::Bad);
                lossless = false;
                break;
            }
            case 5: {  // cut short
                Datagram d = next();
                d.resize(in.u16() % d.size());
                QV_FUZZ_CHECK(push(d) == PushResult::Bad);
                lossless = false;
                break;
            }
            case 6: {  // garbage
                Datagram d(size_t(in.u8()) * 5);
                in.take(d.data(), d.size());
                QV_FUZZ_CHECK(push(d) == PushResult::Bad);
                break;
            }
            case 7:  // the link stalls
                now_us += 50'000 * (op >> 4);
                if (op >> 4) lossless = false;
                break;
            case 8: {  // an odd packet under the real key
                PacketHeader h{};
                h.stream = kVideoStream;
                h.frame_id = kForgedIdBase + in.u8();
                h.index = in.u16();
                h.count = in.u16();
                h.flags = in.u8();
                h.fec_group = in.u8();
                std::vector<uint8_t> payload(in.u16() % (kPayloadSize + 8));
                in.take(payload.data(), payload.size());
                push(seal(enc, h, payload));
                forged_authentic = true;
                lossless = false;
                break;
            }
        }
    }
    while (!link.empty()) push(next());
    rx.flush();
    drain();
    if (lossless)
        for (const auto& [id, src] : sources) QV_FUZZ_CHECK(handed_out[id] == 1);
    return 0;
}
