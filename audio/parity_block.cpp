#include "audio/parity_block.h"

#include <algorithm>
#include <cstring>

namespace qv::audioparity {

void ParityBlock::clear() {
    filled_ = 0;
    lengths_.fill(0);
    largest_ = 0;
}

ParityBlock::Outcome ParityBlock::add(uint64_t sequence, const uint8_t* packet, size_t length,
                                      uint64_t timestamp_us) {
    const unsigned slot = unsigned(sequence % kDataShards);
    if (slot == 0) {
        clear();
        base_ = uint32_t(sequence);  // frame_id on the wire is the low 32 bits
    } else if (filled_ != slot) {
        clear();
        return Outcome::Abandoned;
    }
    if (!packet || length == 0 || length > kMaxShardLen) {
        clear();
        return Outcome::Abandoned;
    }
    std::memcpy(slots_[slot].data(), packet, length);
    lengths_[slot] = length;
    timestamps_[slot] = timestamp_us;
    if (++filled_ < kDataShards) return Outcome::Pending;
    block_timestamp_us_ = timestamps_[kDataShards - 1];
    filled_ = 0;
    largest_ = *std::max_element(lengths_.begin(), lengths_.end());
    return largest_ <= kMaxParityPacket ? Outcome::SendParity : Outcome::SkipParity;
}

Guard ParityBlock::encode(uint8_t* const out[kRepairShards], size_t out_lengths[kRepairShards]) const {
    const uint8_t* data[kDataShards];
    for (unsigned i = 0; i < kDataShards; ++i) data[i] = slots_[i].data();
    return encode_block(data, lengths_.data(), out, out_lengths);
}

}  // namespace qv::audioparity
