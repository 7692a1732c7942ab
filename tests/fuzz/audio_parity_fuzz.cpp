// Audio parity: the shard parser on raw bytes, and a block of four packets through its two
// repair shards and the launcher's BlockDecoder with any subset of the six arriving, some
// repair headers damaged. Checks: a shard that parses has a sane geometry; with four intact
// shards of a block the four packets come back exactly.
//
// Input: four u16 packet lengths, a byte of which shards arrive (bits 0-3 data, 4-5 repair), a
// byte naming a repair header byte to flip (bit 7 clear: none), the packets' bytes, then a raw
// shard for the parser.
#include <array>
#include <vector>

#include "audio/audio_parity.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace qv;
using namespace qv::audioparity;

void check_raw_shard(const uint8_t* bytes, size_t length) {
    ShardHeader h;
    if (parse_shard(bytes, length, h) != Guard::Ok) return;
    QV_FUZZ_CHECK(h.version == kShardVersion && h.data_count == kDataShards &&
                  h.repair_count == kRepairShards);
    QV_FUZZ_CHECK(h.repair_index < kRepairShards);
    QV_FUZZ_CHECK(h.shard_len >= 1 && h.shard_len <= kMaxShardLen &&
                  length == kShardHeaderSize + h.shard_len);
    BlockDecoder d;
    QV_FUZZ_CHECK(d.add(true, h.repair_index, h, bytes + kShardHeaderSize, h.shard_len) == Guard::Ok);
    std::vector<std::vector<uint8_t>> out;
    QV_FUZZ_CHECK(!d.recover(out));  // one shard of six rebuilds nothing
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Bytes in(data, size);
    std::array<std::vector<uint8_t>, kDataShards> packets;
    for (auto& p : packets) p.resize(1 + in.u16() % kMaxShardLen);
    const uint8_t arrives = in.u8();
    const uint8_t damage = in.u8();
    for (auto& p : packets)
        for (size_t i = in.take(p.data(), p.size()); i < p.size(); ++i) p[i] = uint8_t(i * 31 + p.size());
    std::vector<uint8_t> raw(in.left());
    in.take(raw.data(), raw.size());
    check_raw_shard(raw.data(), raw.size());

    const uint8_t* sources[kDataShards];
    size_t lengths[kDataShards];
    for (unsigned i = 0; i < kDataShards; ++i) sources[i] = packets[i].data(), lengths[i] = packets[i].size();
    std::array<std::array<uint8_t, kShardBufferSize>, kRepairShards> shards;
    uint8_t* out[kRepairShards] = {shards[0].data(), shards[1].data()};
    size_t out_lengths[kRepairShards];
    QV_FUZZ_CHECK(encode_block(sources, lengths, out, out_lengths) == Guard::Ok);

    // As the launcher does it: the block's header from the first repair shard that parses.
    BlockDecoder decoder;
    ShardHeader header;
    bool have_header = false, tainted = false;
    unsigned intact = 0;
    for (unsigned r = 0; r < kRepairShards; ++r) {
        if (!(arrives & (0x10u << r))) continue;
        const bool damaged = (damage & 0x80) && (damage & 0x40 ? 1u : 0u) == r;
        if (damaged) shards[r][damage % kShardHeaderSize] ^= uint8_t(1u << (damage % 7));
        ShardHeader h;
        if (parse_shard(shards[r].data(), out_lengths[r], h) != Guard::Ok) continue;
        if (decoder.add(true, r, h, shards[r].data() + kShardHeaderSize, h.shard_len) != Guard::Ok) continue;
        tainted |= damaged;
        intact += !damaged;
        if (!have_header) header = h, have_header = true;
    }
    if (!have_header) return 0;
    for (unsigned i = 0; i < kDataShards; ++i)
        if ((arrives & (1u << i)) &&
            decoder.add(false, i, header, packets[i].data(), packets[i].size()) == Guard::Ok)
            ++intact;
    std::vector<std::vector<uint8_t>> rebuilt;
    const bool recovered = decoder.recover(rebuilt);
    if (tainted) return 0;  // a changed header is the seal's to catch, not this code's
    QV_FUZZ_CHECK(recovered == (intact >= kDataShards));
    if (recovered)
        for (unsigned i = 0; i < kDataShards; ++i) QV_FUZZ_CHECK(rebuilt[i] == packets[i]);
    return 0;
}
