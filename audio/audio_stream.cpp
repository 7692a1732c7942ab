#include "audio/audio_stream.h"

#include <pthread.h>

#include <algorithm>

#include "core/clock.h"
#include "core/log.h"
#include "net/udp_sender.h"

namespace qv {
namespace {

constexpr int64_t kReportIntervalUs = 5'000'000;

unsigned long long ull(uint64_t v) { return (unsigned long long)v; }

}  // namespace

AudioStream::AudioStream(ProcessRunner* runner) : capture_(runner) {}

AudioStream::~AudioStream() { stop(); }

bool AudioStream::start(UdpSender& sender, const uint8_t* key, size_t key_length, int sample_rate,
                        int channels, int bitrate) {
    stop();
    if (!key || key_length != kMediaKeySize) {
        QV_LOG_ERROR("AudioStream: refusing to start with a %zu-byte audio key (want %zu)",
                     key ? key_length : 0, kMediaKeySize);
        return false;
    }
    if (!sender.is_open()) {
        QV_LOG_ERROR("AudioStream: UDP sender is not open");
        return false;
    }
    if (!encryption_.set_key(key, key_length)) {
        QV_LOG_ERROR("AudioStream: Encryption::set_key failed");
        return false;
    }
    if (!encoder_.init(sample_rate, channels, bitrate)) {
        QV_LOG_ERROR("AudioStream: encoder init failed");
        return false;
    }
    if (!capture_.start(sample_rate, channels, "", encoder_.frame_duration_ms())) {
        QV_LOG_ERROR("AudioStream: capture start failed (is PulseAudio running?)");
        encoder_.shutdown();
        return false;
    }
    sender_ = &sender;
    channels_ = encoder_.channels();
    frame_size_ = encoder_.frame_size();
    pcm_.reserve(size_t(frame_size_) * size_t(channels_));
    block_.clear();
    next_report_us_ = monotonic_us() + kReportIntervalUs;
    running_.store(true);
    active_.store(true);
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    QV_LOG_INFO("AudioStream: started (%dHz %dch, %d-sample frames, %s, parity %s)", sample_rate, channels,
                frame_size_, capture_.source().empty() ? "default source" : capture_.source().c_str(),
                parity_enabled.load() ? "4:2 ON" : "off");
    return true;
}

void AudioStream::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        capture_.interrupt();  // a read blocked on parec ends within one poll slice
        thread_.join();
    }
    capture_.stop();
    encoder_.shutdown();
    block_.clear();
    running_.store(false);
    active_.store(false);
}

void AudioStream::loop(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "qv-audio");
    while (!stop.stop_requested()) {
        if (!capture_.read(pcm_, size_t(frame_size_))) {
            if (!stop.stop_requested()) QV_LOG_WARN("AudioStream: capture ended — stopping audio");
            break;
        }
        const int encoded = encoder_.encode(pcm_.data(), frame_size_, opus_.data(), opus_.size());
        if (encoded < 1) {
            errors_.fetch_add(1);
            continue;
        }
        const uint64_t sequence = sequence_++;
        size_t length = size_t(encoded);
        if (reshape_packet) length = std::min(reshape_packet(opus_.data(), length, sequence), opus_.size());
        const uint64_t timestamp_us = uint64_t(monotonic_us());
        auto outcome = audioparity::ParityBlock::Outcome::Pending;
        if (parity_enabled.load()) outcome = block_.add(sequence, opus_.data(), length, timestamp_us);
        send_data(uint32_t(sequence), timestamp_us, length);
        if (outcome == audioparity::ParityBlock::Outcome::SendParity)
            send_parity_block(block_.timestamp_us());
        else if (outcome == audioparity::ParityBlock::Outcome::SkipParity)
            skipped_.fetch_add(1);
        if (monotonic_us() >= next_report_us_) {
            report();
            next_report_us_ += kReportIntervalUs;
            if (next_report_us_ < monotonic_us()) next_report_us_ = monotonic_us() + kReportIntervalUs;
        }
    }
    active_.store(false);
    block_.clear();
    QV_LOG_INFO(
        "AudioStream: thread exit (sent=%llu, errors=%llu, parity=%llu, parity symbols=%llu, skipped=%llu, "
        "parity "
        "errors=%llu)",
        ull(sent_.load()), ull(errors_.load()), ull(parity_.load()), ull(parity_symbols_.load()),
        ull(skipped_.load()), ull(parity_errors_.load()));
}

void AudioStream::send_data(uint32_t sequence, uint64_t timestamp_us, size_t length) {
    const PacketHeader header = audioparity::data_packet_header(sequence, timestamp_us);
    if (!seal_and_send(header, opus_.data(), length)) {
        errors_.fetch_add(1);
        return;
    }
    sent_.fetch_add(1);
}

bool AudioStream::seal_and_send(const PacketHeader& header, const uint8_t* payload, size_t length) {
    const size_t datagram_length = kPacketHeaderSize + length + kAeadTagSize;
    if (datagram_length > datagram_.size()) return false;
    write_header(header, datagram_.data());
    size_t sealed = 0;
    return encryption_.encrypt_packet(header, payload, length, datagram_.data() + kPacketHeaderSize,
                                      sealed) &&
           sender_->send_raw(datagram_.data(), datagram_length);
}

void AudioStream::send_parity_block(uint64_t block_timestamp_us) {
    if (block_.largest() == 0 || block_.largest() > audioparity::kMaxParityPacket) {
        skipped_.fetch_add(1);
        return;
    }
    uint8_t* out[audioparity::kRepairShards] = {shards_[0].data(), shards_[1].data()};
    size_t out_lengths[audioparity::kRepairShards] = {};
    if (block_.encode(out, out_lengths) != audioparity::Guard::Ok) {
        parity_errors_.fetch_add(1);
        return;
    }
    bool any_sent = false;
    for (unsigned r = 0; r < audioparity::kRepairShards; ++r) {
        const PacketHeader header = audioparity::parity_symbol_header(block_.base(), r, block_timestamp_us);
        if (!seal_and_send(header, out[r], out_lengths[r])) {
            parity_errors_.fetch_add(1);
            continue;
        }
        parity_symbols_.fetch_add(1);
        any_sent = true;
    }
    if (any_sent) parity_.fetch_add(1);
}

const char* AudioStream::source_label() const {
    return capture_.source().empty() ? "default" : capture_.source().c_str();
}

void AudioStream::report() {
    const uint64_t buffers = capture_.buffers();
    const uint64_t audible = capture_.audible_buffers();
    if (buffers > 0 && audible == 0) {
        QV_LOG_ERROR(
            "AudioStream: %llu buffers captured, 0 audible (source=%s) — loopback is SILENT: muted sink, "
            "wrong "
            "device, or DRM content",
            ull(buffers), source_label());
        return;
    }
    if (audible == 0) return;
    QV_LOG_INFO(
        "AudioStream: sent=%llu audible=%llu/%llu errors=%llu parity=%llu sym=%llu skipped=%llu perr=%llu",
        ull(sent_.load()), ull(audible), ull(buffers), ull(errors_.load()), ull(parity_.load()),
        ull(parity_symbols_.load()), ull(skipped_.load()), ull(parity_errors_.load()));
}

}  // namespace qv
