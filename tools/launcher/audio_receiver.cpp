#include "tools/launcher/audio_receiver.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "net/encryption.h"
#include "net/packet_header.h"

namespace qv::launcher {
namespace {

constexpr uint64_t kBlock = audioparity::kDataShards;
// Blocks held before playing out: the one being filled and the one before it.
constexpr uint64_t kHeldBlocks = 2;
// A jump further than this (10 s) is counted as lost without concealing every packet of it.
constexpr uint64_t kMaxConcealedBlocks = 500;
constexpr int kMaxFrameSamples = 5760;  // 120 ms, the longest Opus packet
constexpr int kAudiblePeak = 1000;

uint64_t base_of(uint64_t sequence) { return sequence - sequence % kBlock; }

}  // namespace

AudioReceiver::~AudioReceiver() {
    if (decoder_) opus_decoder_destroy(decoder_);
}

bool AudioReceiver::open() {
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(kSampleRate, kChannels, &error);
    if (!decoder_ || error != OPUS_OK) {
        if (decoder_) opus_decoder_destroy(decoder_);
        decoder_ = nullptr;
        return false;
    }
    pcm_.resize(size_t(kMaxFrameSamples) * kChannels);
    plain_.resize(kMaxDatagramSize);
    return true;
}

void AudioReceiver::set_key(const std::vector<uint8_t>& key) {
    if (key == key_) return;
    // The agent restarts its stream under the new key; what was held is played out first, and
    // the reconnect pause is not counted as loss.
    flush();
    key_ = key;
    stats_.after_key = 0;
}

void AudioReceiver::push(const uint8_t* datagram, size_t length, int64_t arrival_us) {
    if (length < kPacketHeaderSize + kAeadTagSize || length > kMaxDatagramSize ||
        key_.size() != kMediaKeySize) {
        ++stats_.rejected;
        return;
    }
    const PacketHeader h = read_header(datagram);
    size_t plain_length = 0;
    if (h.stream != kAudioStream ||
        !decrypt_packet_with_key(key_.data(), h, datagram + kPacketHeaderSize, length - kPacketHeaderSize,
                                 plain_.data(), plain_length)) {
        ++stats_.rejected;
        return;
    }
    std::vector<uint8_t> plain(plain_.begin(), plain_.begin() + plain_length);
    if (h.flags == audioparity::kDataPacketFlags && h.count == 1 && h.index == 0 && plain_length > 0) {
        take_data(h.frame_id, std::move(plain), arrival_us);
        return;
    }
    audioparity::ShardHeader shard;
    if (h.flags == audioparity::kParitySymbolFlags && h.count == audioparity::kParityCount &&
        h.index < audioparity::kRepairShards && h.frame_id % kBlock == 0 &&
        audioparity::parse_shard(plain.data(), plain.size(), shard) == audioparity::Guard::Ok &&
        shard.repair_index == h.index) {
        ++stats_.parity;
        take_parity(h.frame_id, h.index, std::move(plain));
        return;
    }
    ++stats_.rejected;
}

bool AudioReceiver::is_late(uint64_t base) const { return started_ && base < next_block_; }

AudioReceiver::Block* AudioReceiver::block_for(uint32_t base) {
    if (!started_) {
        started_ = true;
        next_block_ = base;
    }
    if (is_late(base)) return nullptr;
    Block* block = &blocks_[base];
    if (base >= kHeldBlocks * kBlock) play_out_before(base - (kHeldBlocks - 1) * kBlock);
    return block;
}

void AudioReceiver::take_data(uint32_t sequence, std::vector<uint8_t> packet, int64_t arrival_us) {
    ++stats_.packets;
    ++stats_.after_key;
    if (stats_.first_arrival_us == 0)
        stats_.first_arrival_us = arrival_us;
    else
        stats_.interarrival_ms.push_back(double(arrival_us - stats_.last_arrival_us) / 1000.0);
    stats_.last_arrival_us = arrival_us;
    // A packet for a block already played out leaves the span alone: its slot was counted when
    // the block played, or lay before the stream's start.
    if (is_late(base_of(sequence))) {
        ++stats_.late;
        return;
    }
    note_due(sequence);
    Block* block = block_for(uint32_t(base_of(sequence)));
    auto& slot = block->data[sequence % kBlock];
    if (slot) {
        ++stats_.duplicates;
        return;
    }
    slot = std::move(packet);
}

void AudioReceiver::note_due(uint64_t sequence) {
    // The stream starts at its first data packet (a repair shard before it does not count), or
    // an earlier one of the same block that came late.
    if (!have_highest_ || sequence < first_slot_) first_slot_ = sequence;
    if (!have_sequence_) stats_.first_sequence = stats_.last_sequence = sequence;
    have_sequence_ = true;
    stats_.first_sequence = std::min<uint64_t>(stats_.first_sequence, sequence);
    if (!have_highest_) highest_ = sequence;
    have_highest_ = true;
    note_sent(sequence);
}

void AudioReceiver::note_sent(uint64_t sequence) {
    // Noted before older blocks play out, so that a run of losses across them is counted.
    highest_ = std::max(highest_, sequence);
    stats_.last_sequence = std::max<uint64_t>(stats_.last_sequence, sequence);
}

void AudioReceiver::take_parity(uint32_t base, uint16_t index, std::vector<uint8_t> shard) {
    // A late or repeated shard has nothing left to repair; it is no data packet to account for.
    if (is_late(base)) return;
    // The agent sends a block's shards right after its fourth packet: once the stream has started
    // here, all four were sent to this receiver, the last one too if it was lost at the very end.
    if (have_highest_ && base + kBlock - 1 >= first_slot_) note_sent(base + kBlock - 1);
    Block* block = block_for(base);
    if (block->repair[index]) return;
    block->repair[index] = std::move(shard);
}

void AudioReceiver::play_out_before(uint64_t limit) {
    uint64_t end = limit;
    if (limit > next_block_ + kMaxConcealedBlocks * kBlock) {
        // A long silence on the wire: what is held still plays out, the rest is counted as lost
        // without concealing it packet by packet.
        auto held = blocks_.lower_bound(limit);
        end = held == blocks_.begin() ? next_block_ : std::prev(held)->first + kBlock;
    }
    while (next_block_ < end) {
        auto it = blocks_.find(next_block_);
        Block empty;
        play_out(next_block_, it != blocks_.end() ? it->second : empty);
        if (it != blocks_.end()) blocks_.erase(it);
        next_block_ += kBlock;
    }
    if (next_block_ >= limit) return;
    const uint64_t from = std::max(next_block_, first_slot_);
    const uint64_t to = std::min(limit, highest_ + 1);
    if (have_highest_ && to > from) stats_.lost += to - from;
    next_block_ = limit;
}

void AudioReceiver::flush() {
    if (started_ && have_highest_) play_out_before(base_of(highest_) + kBlock);
    blocks_.clear();
    started_ = false;
    have_highest_ = false;
}

void AudioReceiver::play_out(uint64_t base, Block& block) {
    rebuild(base, block);
    for (uint64_t slot = 0; slot < kBlock; ++slot) {
        if (!due(base + slot)) continue;
        if (block.data[slot]) {
            decode(&*block.data[slot]);
        } else {
            ++stats_.lost;
            ++stats_.concealed;
            decode(nullptr);
        }
    }
}

bool AudioReceiver::due(uint64_t sequence) const {
    // Nothing before the first packet and nothing after the newest one known sent was due: those
    // went out before this run listened, or were still on their way when it stopped.
    return have_highest_ && sequence >= first_slot_ && sequence <= highest_;
}

void AudioReceiver::rebuild(uint64_t base, Block& block) {
    const bool missing = std::any_of(block.data.begin(), block.data.end(), [](const auto& d) { return !d; });
    if (!missing) return;
    audioparity::BlockDecoder decoder;
    audioparity::ShardHeader header;
    bool have_header = false;
    for (unsigned r = 0; r < audioparity::kRepairShards; ++r) {
        if (!block.repair[r]) continue;
        const auto& shard = *block.repair[r];
        audioparity::ShardHeader h;
        if (audioparity::parse_shard(shard.data(), shard.size(), h) != audioparity::Guard::Ok) continue;
        if (decoder.add(true, r, h, shard.data() + audioparity::kShardHeaderSize, h.shard_len) ==
                audioparity::Guard::Ok &&
            !have_header) {
            header = h;
            have_header = true;
        }
    }
    if (!have_header) return;
    for (unsigned i = 0; i < audioparity::kDataShards; ++i)
        if (block.data[i]) decoder.add(false, i, header, block.data[i]->data(), block.data[i]->size());
    std::vector<std::vector<uint8_t>> out;
    if (!decoder.can_recover() || !decoder.recover(out)) return;
    for (unsigned i = 0; i < audioparity::kDataShards; ++i) {
        if (block.data[i] || out[i].empty() || !due(base + i)) continue;
        block.data[i] = std::move(out[i]);
        ++stats_.recovered;
    }
}

void AudioReceiver::decode(const std::vector<uint8_t>* packet) {
    if (!decoder_) return;
    const int frames = packet ? opus_decode(decoder_, packet->data(), opus_int32(packet->size()), pcm_.data(),
                                            kMaxFrameSamples, 0)
                              : opus_decode(decoder_, nullptr, 0, pcm_.data(), kSampleRate / 200, 0);
    if (frames < 0) {
        ++stats_.decode_errors;
        return;
    }
    if (packet) ++stats_.decoded;
    meter(pcm_.data(), frames);
}

void AudioReceiver::meter(const int16_t* pcm, int frames) {
    int peak = 0;
    for (int i = 0; i < frames * kChannels; ++i) peak = std::max(peak, std::abs(int(pcm[i])));
    stats_.peak = std::max(stats_.peak, peak);
    if (peak < kAudiblePeak) {
        previous_left_ = 0;
        return;
    }
    ++stats_.audible_packets;
    for (int f = 0; f < frames; ++f) {
        const int16_t left = pcm[f * kChannels];
        if (previous_left_ < 0 && left >= 0) ++crossings_;
        previous_left_ = left;
    }
    audible_samples_ += uint64_t(frames);
    stats_.tone_hz = double(crossings_) * kSampleRate / double(audible_samples_);
}

}  // namespace qv::launcher
