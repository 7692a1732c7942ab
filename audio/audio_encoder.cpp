#include "audio/audio_encoder.h"

#include <opus/opus.h>

#include <algorithm>

#include "core/log.h"

namespace qv {
namespace {

constexpr int kExpectedLossPct = 5;

}  // namespace

AudioEncoder::~AudioEncoder() { shutdown(); }

bool AudioEncoder::is_opus_frame(int frame_size, int sample_rate) {
    if (frame_size < 1 || sample_rate < 1) return false;
    // In units of 2.5 ms: 1, 2, 4, 8, 16 or 24.
    const long long scaled = (long long)frame_size * 400;
    if (scaled % sample_rate != 0) return false;
    const long long q = scaled / sample_rate;
    return q == 1 || q == 2 || q == 4 || q == 8 || q == 16 || q == 24;
}

bool AudioEncoder::init(int sample_rate, int channels, int bitrate) {
    shutdown();
    if (sample_rate < 1 || channels < 1) return false;
    const int frame_size = sample_rate * kFrameDurationMs / 1000;
    if (!is_opus_frame(frame_size, sample_rate)) {
        QV_LOG_ERROR("AudioEncoder: %d samples is not an Opus frame at %dHz", frame_size, sample_rate);
        return false;
    }
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(sample_rate, channels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (!encoder_ || error != OPUS_OK) {
        QV_LOG_ERROR("AudioEncoder: opus_encoder_create failed: %s", opus_strerror(error));
        if (encoder_) opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
        return false;
    }
    sample_rate_ = sample_rate;
    channels_ = channels;
    frame_size_ = frame_size;

    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate));
    if (opus_encoder_ctl(encoder_, OPUS_SET_VBR(0)) != OPUS_OK)
        QV_LOG_WARN("AudioEncoder: OPUS_SET_VBR(0) refused - the stream stays VBR");
    opus_encoder_ctl(encoder_, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(encoder_, OPUS_SET_DTX(0));
    opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(kExpectedLossPct));

    opus_int32 value = 0;
    application_ = opus_encoder_ctl(encoder_, OPUS_GET_APPLICATION(&value)) == OPUS_OK ? int(value) : -1;
    lookahead_ = opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&value)) == OPUS_OK ? int(value) : -1;
    vbr_ = opus_encoder_ctl(encoder_, OPUS_GET_VBR(&value)) == OPUS_OK ? int(value) : -1;

    const double lookahead_ms = lookahead_ > 0 ? lookahead_ * 1000.0 / sample_rate : 0.0;
    QV_LOG_INFO(
        "AudioEncoder: Opus %dHz %dch %dbps %s, %s, %d-sample frames (%d ms), lookahead %.1f ms -> codec delay %.1f ms",
        sample_rate, channels, bitrate, vbr_ == 0 ? "CBR" : "VBR",
        application_ == OPUS_APPLICATION_RESTRICTED_LOWDELAY ? "RESTRICTED_LOWDELAY" : "NOT low-delay",
        frame_size_, kFrameDurationMs, lookahead_ms, kFrameDurationMs + lookahead_ms);
    return true;
}

int AudioEncoder::encode(const int16_t* samples, int frames, std::vector<uint8_t>& out) {
    out.resize(kMaxPacketBytes);
    const int n = encode(samples, frames, out.data(), out.size());
    out.resize(n < 0 ? 0 : size_t(n));
    return n;
}

int AudioEncoder::encode(const int16_t* samples, int frames, uint8_t* out, size_t capacity) {
    if (!encoder_ || !samples || frames < 1 || !out) return -1;
    const opus_int32 n =
        opus_encode(encoder_, samples, frames, out, opus_int32(std::min(capacity, kMaxPacketBytes)));
    if (n < 0) {
        if (failing_run_++ == 0)
            QV_LOG_ERROR("AudioEncoder: opus_encode failed: %s (counted, not logged, until it works again)",
                         opus_strerror(n));
    } else if (failing_run_ > 0) {
        QV_LOG_INFO("AudioEncoder: opus_encode works again after %llu failed packet(s)",
                    (unsigned long long)failing_run_);
        failing_run_ = 0;
    }
    return n;
}

void AudioEncoder::shutdown() {
    if (encoder_) opus_encoder_destroy(encoder_);
    encoder_ = nullptr;
    application_ = lookahead_ = vbr_ = -1;
    frame_size_ = 0;
    failing_run_ = 0;
}

}  // namespace qv
