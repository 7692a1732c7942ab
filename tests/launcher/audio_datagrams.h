#pragma once
// The agent's audio path in miniature for the launcher's tests: a 440 Hz tone, 5 ms Opus
// packets, the block rules, sealed data packets and their repair shards, as datagrams.
#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/audio_encoder.h"
#include "audio/parity_block.h"
#include "net/encryption.h"
#include "net/packet_header.h"

namespace qv::test {

struct AudioDatagram {
    bool parity = false;
    uint32_t id = 0;     // sequence number, or block base for a repair shard
    uint16_t index = 0;  // repair number
    std::vector<uint8_t> bytes;
};

class ToneAudioSource {
public:
    // False when the key or the encoder is refused.
    bool init(const uint8_t* key, size_t key_length, double amplitude = 9000) {
        amplitude_ = amplitude;
        return enc_.set_key(key, key_length) && opus_.init(48000, 2, 128000);
    }
    // The datagrams for packet `sequence`: the data packet, and after a block's fourth packet its
    // two repair shards when `parity` is on.
    std::vector<AudioDatagram> next(uint32_t sequence, uint64_t timestamp_us, bool parity) {
        int16_t pcm[480];
        for (int i = 0; i < 240; ++i)
            pcm[2 * i] = pcm[2 * i + 1] =
                int16_t(amplitude_ * std::sin(2 * M_PI * 440 * double(samples_++) / 48000.0));
        std::vector<AudioDatagram> out;
        if (opus_.encode(pcm, 240, packet_) < 1) return out;
        PacketHeader h{};
        h.stream = kAudioStream;
        h.frame_id = sequence;
        h.count = 1;
        h.flags = PacketFlags::AUDIO | PacketFlags::END_OF_FRAME;
        h.timestamp_us = timestamp_us;
        const auto outcome = parity ? block_.add(sequence, packet_.data(), packet_.size(), timestamp_us)
                                    : audioparity::ParityBlock::Outcome::Pending;
        seal(h, packet_.data(), packet_.size(), {false, sequence, 0, {}}, out);
        if (outcome != audioparity::ParityBlock::Outcome::SendParity) return out;
        uint8_t a[audioparity::kShardBufferSize], b[audioparity::kShardBufferSize];
        uint8_t* shards[2] = {a, b};
        size_t lengths[2] = {};
        if (block_.encode(shards, lengths) != audioparity::Guard::Ok) return out;
        for (uint16_t r = 0; r < 2; ++r) {
            PacketHeader p{};
            p.stream = kAudioStream;
            p.frame_id = block_.base();
            p.index = r;
            p.count = audioparity::kParityCount;
            p.flags = PacketFlags::AUDIO | PacketFlags::AUDIO_PARITY;
            p.timestamp_us = block_.timestamp_us();
            seal(p, shards[r], lengths[r], {true, block_.base(), r, {}}, out);
        }
        return out;
    }
    size_t last_packet_size() const { return packet_.size(); }

private:
    void seal(const PacketHeader& h, const uint8_t* payload, size_t length, AudioDatagram d,
              std::vector<AudioDatagram>& out) {
        d.bytes.resize(kPacketHeaderSize + length + kAeadTagSize);
        write_header(h, d.bytes.data());
        size_t sealed = 0;
        if (!enc_.encrypt_packet(h, payload, length, d.bytes.data() + kPacketHeaderSize, sealed)) return;
        out.push_back(std::move(d));
    }

    Encryption enc_;
    AudioEncoder opus_;
    audioparity::ParityBlock block_;
    std::vector<uint8_t> packet_;
    uint64_t samples_ = 0;
    double amplitude_ = 9000;
};

}  // namespace qv::test
