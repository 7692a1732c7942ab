#pragma once
// The receiving side of the audio stream: sealed stream-2 datagrams in, Opus decoded in
// sequence order, lost packets rebuilt from the 4+2 parity where a block allows it, and the
// figures a player would notice (gaps, arrival spacing, what the decoded sound is).
//
// Packets are held for two blocks (40 ms) so that a block's parity, which follows its fourth
// packet, and late packets can still be used; then the block is played out: received and
// rebuilt packets are decoded, the rest concealed by the decoder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "audio/audio_parity.h"

struct OpusDecoder;

namespace qv::launcher {

struct AudioReceiverStats {
    uint64_t packets = 0;     // data packets that opened
    uint64_t parity = 0;      // parity symbols (flags 0x24, pad 0xA5C3) that opened and parsed
    uint64_t rejected = 0;    // short, other stream, failed tag, unexpected header, bad shard
    uint64_t duplicates = 0;  // data packets that came again
    uint64_t late = 0;        // data packets for a block already played out
    uint64_t recovered = 0;   // data packets rebuilt from parity
    uint64_t lost = 0;        // data packets neither received nor rebuilt
    uint64_t decoded = 0;     // packets decoded to PCM
    uint64_t concealed = 0;   // 5 ms of concealment for a lost packet
    uint64_t decode_errors = 0;
    uint64_t after_key = 0;  // data packets under the latest key
    // Lowest and highest data sequence numbers of the stream (across keys): of packets taken into
    // a block, and the fourth of a block whose repair shards arrived. Late packets move neither.
    uint64_t first_sequence = 0;
    uint64_t last_sequence = 0;
    int64_t first_arrival_us = 0;  // of data packets, on the arrival clock given to push
    int64_t last_arrival_us = 0;
    std::vector<double> interarrival_ms;  // between consecutive data packets
    // The decoded sound: frequency from the left channel's upward zero crossings over the
    // packets with a peak of at least 1000, and the peak itself.
    uint64_t audible_packets = 0;
    double tone_hz = 0;
    int peak = 0;
};

class AudioReceiver {
public:
    AudioReceiver() = default;
    ~AudioReceiver();
    AudioReceiver(const AudioReceiver&) = delete;
    AudioReceiver& operator=(const AudioReceiver&) = delete;

    // 48 kHz stereo, as the agent sends.
    bool open();
    // A new key (after every handshake); blocks held under the old one are played out first.
    void set_key(const std::vector<uint8_t>& key);
    // One datagram as received; `arrival_us` is when it reached the socket.
    void push(const uint8_t* datagram, size_t length, int64_t arrival_us);
    // Plays out everything held (at the end of a run).
    void flush();
    const AudioReceiverStats& stats() const { return stats_; }

    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;

private:
    struct Block {
        std::array<std::optional<std::vector<uint8_t>>, audioparity::kDataShards> data;
        std::array<std::optional<std::vector<uint8_t>>, audioparity::kRepairShards> repair;  // whole shards
    };

    void take_data(uint32_t sequence, std::vector<uint8_t> packet, int64_t arrival_us);
    void take_parity(uint32_t base, uint16_t index, std::vector<uint8_t> shard);
    bool is_late(uint64_t base) const;
    Block* block_for(uint32_t base);
    void note_due(uint64_t sequence);
    void note_sent(uint64_t sequence);
    void play_out_before(uint64_t base);
    void play_out(uint64_t base, Block& block);
    bool due(uint64_t sequence) const;
    void rebuild(uint64_t base, Block& block);
    void decode(const std::vector<uint8_t>* packet);
    void meter(const int16_t* pcm, int frames);

    OpusDecoder* decoder_ = nullptr;
    std::vector<uint8_t> key_;
    AudioReceiverStats stats_;
    std::map<uint64_t, Block> blocks_;  // by block base
    bool started_ = false;
    uint64_t next_block_ = 0;  // the oldest base not yet played out
    uint64_t first_slot_ = 0;  // the first sequence number played out (nothing before it is lost)
    uint64_t highest_ = 0;     // highest data sequence number known sent
    bool have_highest_ = false;
    bool have_sequence_ = false;  // stats_.first_sequence and last_sequence hold a value
    std::vector<int16_t> pcm_;
    std::vector<uint8_t> plain_;
    int16_t previous_left_ = 0;
    uint64_t crossings_ = 0;
    uint64_t audible_samples_ = 0;
};

}  // namespace qv::launcher
