#pragma once
// The sending side's block rules: which audio packets form a parity block, and whether the
// finished block gets its two repair shards. Pure (no clock, no socket), so the audio thread
// and the self-test run the same rules.
//
// Sequence numbers 4k .. 4k+3 form block k (slot = sequence mod 4). A slot-0 packet starts a
// block; a packet that is not the next expected slot, or that cannot join (0 or more than
// 1146 bytes), abandons it. The fourth packet completes it: parity when its longest packet is
// at most 1100 bytes, a skipped block otherwise.
#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/audio_parity.h"

namespace qv::audioparity {

class ParityBlock {
public:
    enum class Outcome {
        Pending,     // the packet joined; the block is not complete yet
        Abandoned,   // a gap or a packet that cannot join: no block until the next slot 0
        SendParity,  // complete, largest packet <= 1100 bytes
        SkipParity,  // complete, but a packet is over 1100 bytes
    };

    // One packet (the Opus packet before sealing) with its sequence number and timestamp.
    Outcome add(uint64_t sequence, const uint8_t* packet, size_t length, uint64_t timestamp_us);
    void clear();

    // The completed block (valid after SendParity or SkipParity until the next add).
    uint32_t base() const { return base_; }
    uint64_t timestamp_us() const { return block_timestamp_us_; }
    size_t largest() const { return largest_; }
    const uint8_t* slot(unsigned i) const { return slots_[i].data(); }
    size_t slot_length(unsigned i) const { return lengths_[i]; }
    unsigned filled() const { return filled_; }

    // encode_block over the completed block's four slots.
    Guard encode(uint8_t* const out[kRepairShards], size_t out_lengths[kRepairShards]) const;

private:
    std::array<std::array<uint8_t, kMaxShardLen>, kDataShards> slots_{};
    std::array<size_t, kDataShards> lengths_{};
    std::array<uint64_t, kDataShards> timestamps_{};
    unsigned filled_ = 0;
    uint32_t base_ = 0;
    uint64_t block_timestamp_us_ = 0;
    size_t largest_ = 0;
};

}  // namespace qv::audioparity
