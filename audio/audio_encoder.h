#pragma once
// libopus at its lowest delay: the restricted low-delay application (CELT only), constant
// bitrate, 5 ms frames. At 48 kHz stereo 128 kbit/s every packet is 80 bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

struct OpusEncoder;

namespace qv {

class AudioEncoder {
public:
    AudioEncoder() = default;
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    bool init(int sample_rate, int channels, int bitrate);
    // One frame of interleaved samples into `out` (reused; at most 1200 bytes). The packet
    // length, or a negative value on failure.
    int encode(const int16_t* samples, int frames, std::vector<uint8_t>& out);
    // The same into `capacity` bytes at `out` (at most kMaxPacketBytes are used). A run of
    // failures (200 packets a second) is logged once at its start and once when it ends.
    int encode(const int16_t* samples, int frames, uint8_t* out, size_t capacity);
    void shutdown();

    bool is_open() const { return encoder_ != nullptr; }
    int channels() const { return channels_; }
    int sample_rate() const { return sample_rate_; }
    int frame_size() const { return frame_size_; }  // samples per channel
    int frame_duration_ms() const { return kFrameDurationMs; }
    // Read back from libopus after set-up; -1 when the query failed.
    int application() const { return application_; }
    int lookahead() const { return lookahead_; }  // samples per channel
    int vbr() const { return vbr_; }

    static constexpr int kFrameDurationMs = 5;
    static constexpr size_t kMaxPacketBytes = 1200;

    // rate x 5 ms is a legal Opus frame (2.5, 5, 10, 20, 40 or 60 ms) at `sample_rate`.
    static bool is_opus_frame(int frame_size, int sample_rate);

private:
    OpusEncoder* encoder_ = nullptr;
    int sample_rate_ = 0;
    int channels_ = 0;
    int frame_size_ = 0;
    int application_ = -1;
    int lookahead_ = -1;
    int vbr_ = -1;
    uint64_t failing_run_ = 0;  // failed packets since the last one that encoded
};

}  // namespace qv
