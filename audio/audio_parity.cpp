#include "audio/audio_parity.h"

#include <algorithm>
#include <cstring>

#include "audio/repair_code.h"
#include "core/byte_order.h"
#include "net/encryption.h"

namespace qv::audioparity {
namespace {

bool shard_len_in_range(size_t len) { return len >= 1 && len <= kMaxShardLen; }

}  // namespace

const char* guard_name(Guard guard) {
    switch (guard) {
        case Guard::Ok:
            return "ok";
        case Guard::Truncated:
            return "truncated";
        case Guard::BadBlockLen:
            return "bad_block_len";
        case Guard::BadRepairCount:
            return "bad_repair_count";
        case Guard::BadRepairIndex:
            return "bad_repair_index";
        case Guard::BadVersion:
            return "bad_version";
        case Guard::BadShardLen:
            return "bad_shard_len";
        case Guard::BadOrigLen:
            return "bad_orig_len";
        case Guard::BadPayloadLen:
            return "bad_payload_len";
        case Guard::Duplicate:
            return "duplicate";
        case Guard::BadIndex:
            return "bad_index";
        case Guard::EncodeFailed:
            return "encode_failed";
        case Guard::DecodeFailed:
            return "decode_failed";
    }
    return "unknown";
}

void build_nonce(uint32_t stream, uint32_t frame_number, uint16_t index, uint8_t flags,
                 uint8_t nonce[kNonceSize]) {
    build_media_nonce(stream, frame_number, index, flags, nonce);
}

void write_shard_header(const ShardHeader& h, uint8_t out[kShardHeaderSize]) {
    store_le16(out + offsetof(ShardHeader, shard_len), h.shard_len);
    out[offsetof(ShardHeader, data_count)] = h.data_count;
    out[offsetof(ShardHeader, repair_count)] = h.repair_count;
    out[offsetof(ShardHeader, repair_index)] = h.repair_index;
    out[offsetof(ShardHeader, version)] = h.version;
    store_le16(out + offsetof(ShardHeader, reserved), h.reserved);
    for (unsigned i = 0; i < kDataShards; ++i)
        store_le16(out + offsetof(ShardHeader, orig_len) + 2 * i, h.orig_len[i]);
}

ShardHeader read_shard_header(const uint8_t in[kShardHeaderSize]) {
    ShardHeader h;
    h.shard_len = load_le16(in + offsetof(ShardHeader, shard_len));
    h.data_count = in[offsetof(ShardHeader, data_count)];
    h.repair_count = in[offsetof(ShardHeader, repair_count)];
    h.repair_index = in[offsetof(ShardHeader, repair_index)];
    h.version = in[offsetof(ShardHeader, version)];
    h.reserved = load_le16(in + offsetof(ShardHeader, reserved));
    for (unsigned i = 0; i < kDataShards; ++i)
        h.orig_len[i] = load_le16(in + offsetof(ShardHeader, orig_len) + 2 * i);
    return h;
}

Guard encode_block(const uint8_t* const data[kDataShards], const size_t lengths[kDataShards],
                   uint8_t* const out[kRepairShards], size_t out_lengths[kRepairShards]) {
    if (!data || !lengths || !out || !out_lengths || !out[0] || !out[1]) return Guard::EncodeFailed;
    size_t shard_len = 0;
    for (unsigned i = 0; i < kDataShards; ++i) {
        if (!data[i] || !shard_len_in_range(lengths[i])) return Guard::BadShardLen;
        shard_len = std::max(shard_len, lengths[i]);
    }
    // The message the code runs over: the packets one after another, each padded to shard_len.
    std::array<uint8_t, kDataShards * kMaxShardLen> message{};
    for (unsigned i = 0; i < kDataShards; ++i)
        std::memcpy(message.data() + i * shard_len, data[i], lengths[i]);

    RepairEncoder encoder;
    if (encoder.create(message.data(), kDataShards * shard_len, shard_len) != CodecResult::Success)
        return Guard::EncodeFailed;
    ShardHeader header;
    header.shard_len = uint16_t(shard_len);
    header.data_count = kDataShards;
    header.repair_count = kRepairShards;
    header.version = kShardVersion;
    for (unsigned i = 0; i < kDataShards; ++i) header.orig_len[i] = uint16_t(lengths[i]);
    for (unsigned r = 0; r < kRepairShards; ++r) {
        size_t produced = 0;
        if (encoder.encode(kDataShards + r, out[r] + kShardHeaderSize, kMaxShardLen, produced) !=
                CodecResult::Success ||
            produced != shard_len)
            return Guard::EncodeFailed;
        header.repair_index = uint8_t(r);
        write_shard_header(header, out[r]);
        out_lengths[r] = kShardHeaderSize + shard_len;
    }
    return Guard::Ok;
}

Guard parse_shard_header(const uint8_t* bytes, size_t length, ShardHeader& out) {
    if (!bytes || length < kShardHeaderSize) return Guard::Truncated;
    const ShardHeader h = read_shard_header(bytes);
    if (h.version != kShardVersion) return Guard::BadVersion;
    if (h.data_count != kDataShards) return Guard::BadBlockLen;
    if (h.repair_count != kRepairShards) return Guard::BadRepairCount;
    if (h.repair_index >= kRepairShards) return Guard::BadRepairIndex;
    if (!shard_len_in_range(h.shard_len)) return Guard::BadShardLen;
    for (unsigned i = 0; i < kDataShards; ++i)
        if (h.orig_len[i] > h.shard_len) return Guard::BadOrigLen;
    out = h;
    return Guard::Ok;
}

Guard parse_shard(const uint8_t* bytes, size_t length, ShardHeader& out) {
    ShardHeader h;
    const Guard g = parse_shard_header(bytes, length, h);
    if (g != Guard::Ok) return g;
    if (length != kShardHeaderSize + h.shard_len) return Guard::BadPayloadLen;
    out = h;
    return Guard::Ok;
}

bool BlockDecoder::header_matches(const ShardHeader& header) const {
    if (header.shard_len != shard_len_) return false;
    for (unsigned i = 0; i < kDataShards; ++i)
        if (header.orig_len[i] != orig_len_[i]) return false;
    return true;
}

void BlockDecoder::take_header(const ShardHeader& header) {
    header_known_ = true;
    shard_len_ = header.shard_len;
    for (unsigned i = 0; i < kDataShards; ++i) orig_len_[i] = header.orig_len[i];
}

bool BlockDecoder::init_from(const ShardHeader& header) {
    if (!shard_len_in_range(header.shard_len)) return false;
    if (header_known_) return header_matches(header);
    take_header(header);
    return true;
}

Guard BlockDecoder::add(bool is_repair, unsigned index, const ShardHeader& header, const uint8_t* bytes,
                        size_t length) {
    if (!bytes) return Guard::BadPayloadLen;
    if (!shard_len_in_range(header.shard_len)) return Guard::BadShardLen;
    if (header_known_ && header.shard_len != shard_len_) return Guard::BadShardLen;
    if (header_known_ && !header_matches(header)) return Guard::BadOrigLen;
    if (!header_known_) take_header(header);
    if (length > shard_len_) return Guard::BadPayloadLen;
    if (is_repair) {
        if (index >= kRepairShards) return Guard::BadIndex;
        if (have_repair_[index]) return Guard::Duplicate;
        if (length != shard_len_) return Guard::BadPayloadLen;
        repairs_[index].assign(bytes, bytes + length);
        have_repair_[index] = true;
    } else {
        if (index >= kDataShards) return Guard::BadIndex;
        if (have_source_[index]) return Guard::Duplicate;
        sources_[index].assign(shard_len_, 0);
        std::memcpy(sources_[index].data(), bytes, length);
        have_source_[index] = true;
    }
    ++held_;
    return Guard::Ok;
}

bool BlockDecoder::have_all_sources() const {
    return std::all_of(have_source_.begin(), have_source_.end(), [](bool b) { return b; });
}

bool BlockDecoder::can_recover() const {
    return header_known_ && (have_all_sources() || held_ >= kDataShards);
}

bool BlockDecoder::recover(std::vector<std::vector<uint8_t>>& out) const {
    if (!can_recover()) return false;
    out.assign(kDataShards, {});
    auto cut = [this](unsigned i) { return std::min<size_t>(orig_len_[i], shard_len_); };
    if (have_all_sources()) {
        for (unsigned i = 0; i < kDataShards; ++i)
            out[i].assign(sources_[i].begin(), sources_[i].begin() + cut(i));
        return true;
    }
    const size_t message_bytes = kDataShards * size_t(shard_len_);
    RepairDecoder decoder;
    if (decoder.create(message_bytes, shard_len_) != CodecResult::Success) return false;
    CodecResult fed = CodecResult::NeedMore;
    for (unsigned i = 0; i < kDataShards && fed == CodecResult::NeedMore; ++i)
        if (have_source_[i]) fed = decoder.decode(i, sources_[i].data(), shard_len_);
    for (unsigned r = 0; r < kRepairShards && fed == CodecResult::NeedMore; ++r)
        if (have_repair_[r]) fed = decoder.decode(kDataShards + r, repairs_[r].data(), shard_len_);
    if (fed != CodecResult::Success) return false;
    std::vector<uint8_t> message(message_bytes);
    if (decoder.recover(message.data(), message.size()) != CodecResult::Success) return false;
    for (unsigned i = 0; i < kDataShards; ++i) {
        const uint8_t* from = have_source_[i] ? sources_[i].data() : message.data() + i * size_t(shard_len_);
        out[i].assign(from, from + cut(i));
    }
    return true;
}

}  // namespace qv::audioparity
