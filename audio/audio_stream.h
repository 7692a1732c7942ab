#pragma once
// The audio path of a session on its own thread: 5 ms of PCM from parec, one Opus packet,
// sealed with the audio key and sent as a stream-2 media packet; with parity on, two repair
// shards after every block of four packets.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/audio_encoder.h"
#include "audio/audio_parity.h"
#include "audio/parity_block.h"
#include "net/encryption.h"
#include "net/packet_header.h"

namespace qv {

class UdpSender;

// How the audio thread watches a parec that is alive but delivers nothing.
// After its first bytes, one second without any is a stall.
struct CaptureWatch {
    int64_t first_audio_us = 4'000'000;  // parec's first PCM can take 1.5 s; this is its allowance
    int restarts = 3;                    // capture restarts per start of the stream
};

class AudioStream {
public:
    // `runner` (not owned) stands in for parec and pactl in tests; nullptr: the real ones.
    explicit AudioStream(ProcessRunner* runner = nullptr);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Set by the session driver before start.
    std::atomic<bool> parity_enabled{false};
    // Tests only, set before start: rewrites each encoded packet in its buffer (room for
    // AudioEncoder::kMaxPacketBytes) and returns its new length, for sizes a 5 ms Opus packet
    // never has (over the 1100-byte parity limit). Empty in the agent.
    std::function<size_t(uint8_t* packet, size_t length, uint64_t sequence)> reshape_packet;
    // Before start (tests shorten it).
    void set_capture_watch(const CaptureWatch& watch) { watch_ = watch; }

    // `sender` (not owned) must stay open until stop().
    bool start(UdpSender& sender, const uint8_t* key, size_t key_length, int sample_rate, int channels,
               int bitrate);
    void stop();

    bool running() const { return running_.load(); }
    // False while the capture delivers nothing (from the stall's WARN until audio flows
    // again), and once the thread has ended by itself (capture gone) or was stopped.
    bool active() const { return active_.load(); }
    uint64_t capture_restarts() const { return restarts_.load(); }

    uint64_t sent() const { return sent_.load(); }
    uint64_t errors() const { return errors_.load(); }
    uint64_t parity_blocks() const { return parity_.load(); }
    uint64_t parity_symbols() const { return parity_symbols_.load(); }
    uint64_t skipped() const { return skipped_.load(); }
    uint64_t parity_errors() const { return parity_errors_.load(); }

private:
    void loop(std::stop_token stop);
    void encode_and_send();
    // No whole buffer within a read slice: a stall once the capture has been quiet too long,
    // answered by a restart while there are restarts left. False when audio must end.
    bool watch_for_stall(int64_t now_us, const std::stop_token& stop);
    void audio_flows(int64_t now_us);
    void report_if_due(int64_t now_us);
    void send_data(uint32_t sequence, uint64_t timestamp_us, size_t length);
    // Header and sealed payload straight into the datagram buffer, then one send.
    bool seal_and_send(const PacketHeader& header, const uint8_t* payload, size_t length);
    void send_parity_block(uint64_t block_timestamp_us);
    void report();
    const char* source_label() const;

    UdpSender* sender_ = nullptr;
    Encryption encryption_;
    AudioCapture capture_;
    AudioEncoder encoder_;
    std::atomic<bool> running_{false};
    std::atomic<bool> active_{false};
    std::jthread thread_;

    uint64_t sequence_ = 0;  // never reset: nonces stay unique across a restart under one key
    int channels_ = 0;
    int frame_size_ = 0;
    std::vector<int16_t> pcm_;
    std::array<uint8_t, AudioEncoder::kMaxPacketBytes> opus_{};
    std::array<uint8_t, kMaxDatagramSize> datagram_{};
    audioparity::ParityBlock block_;
    std::array<std::array<uint8_t, audioparity::kShardBufferSize>, audioparity::kRepairShards> shards_{};
    int64_t next_report_us_ = 0;
    // The capture's settings, for a restart.
    int sample_rate_ = 0;
    int latency_ms_ = 0;
    CaptureWatch watch_;
    bool stalled_ = false;       // a stall was declared and no audio came since
    int64_t quiet_since_us_ = 0;  // when the capture last delivered, at the stall
    std::atomic<uint64_t> restarts_{0};

    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> errors_{0};
    std::atomic<uint64_t> parity_{0};
    std::atomic<uint64_t> parity_symbols_{0};
    std::atomic<uint64_t> skipped_{0};
    std::atomic<uint64_t> parity_errors_{0};
};

}  // namespace qv
