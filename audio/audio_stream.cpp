#include "audio/audio_stream.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>

#include "audio/audio_thread_priority.h"
#include "core/clock.h"
#include "core/log.h"
#include "net/udp_sender.h"

namespace qv {
namespace {

constexpr int64_t kReportIntervalUs = 5'000'000;
// The longest one read waits, so the stall watch and the summary run while parec is silent.
constexpr int kReadWaitMs = 100;
constexpr int64_t kStallUs = 1'000'000;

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
    sample_rate_ = sample_rate;
    latency_ms_ = encoder_.frame_duration_ms();
    stalled_ = false;
    restarts_.store(0);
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
    QV_LOG_INFO("AudioStream: audio thread priority: %s",
                describe(raise_audio_thread_priority(std::getenv("QV_AUDIO_PRIORITY"))).c_str());
    while (!stop.stop_requested()) {
        const AudioCapture::ReadResult got = capture_.read_for(pcm_, size_t(frame_size_), kReadWaitMs);
        if (got == AudioCapture::ReadResult::Ended) {
            if (!stop.stop_requested()) QV_LOG_WARN("AudioStream: capture ended — stopping audio");
            break;
        }
        const int64_t now = monotonic_us();
        if (got == AudioCapture::ReadResult::Waiting) {
            if (!watch_for_stall(now, stop)) break;
        } else {
            audio_flows(now);
            encode_and_send();
        }
        // Whether or not audio came: a stalled capture must not silence the summary too.
        report_if_due(monotonic_us());
    }
    active_.store(false);
    block_.clear();
    QV_LOG_INFO(
        "AudioStream: thread exit (sent=%llu, errors=%llu, parity=%llu, parity symbols=%llu, skipped=%llu, parity errors=%llu)",
        ull(sent_.load()), ull(errors_.load()), ull(parity_.load()), ull(parity_symbols_.load()),
        ull(skipped_.load()), ull(parity_errors_.load()));
}

void AudioStream::encode_and_send() {
    const int length = encoder_.encode(pcm_.data(), frame_size_, opus_.data(), opus_.size());
    if (length < 1) {
        errors_.fetch_add(1);
        return;
    }
    const uint64_t sequence = sequence_++;
    size_t bytes = size_t(length);
    if (reshape_packet) bytes = std::min(reshape_packet(opus_.data(), bytes, sequence), opus_.size());
    const uint64_t timestamp_us = uint64_t(monotonic_us());
    auto outcome = audioparity::ParityBlock::Outcome::Pending;
    if (parity_enabled.load()) outcome = block_.add(sequence, opus_.data(), bytes, timestamp_us);
    send_data(uint32_t(sequence), timestamp_us, bytes);
    if (outcome == audioparity::ParityBlock::Outcome::SendParity)
        send_parity_block(block_.timestamp_us());
    else if (outcome == audioparity::ParityBlock::Outcome::SkipParity)
        skipped_.fetch_add(1);
}

bool AudioStream::watch_for_stall(int64_t now_us, const std::stop_token& stop) {
    const int64_t last = capture_.last_bytes_us();
    const int64_t quiet_since = last != 0 ? last : capture_.started_us();
    const int64_t allowed = last != 0 ? kStallUs : watch_.first_audio_us;
    if (stalled_ || now_us - quiet_since < allowed || stop.stop_requested()) return true;
    stalled_ = true;
    if (active_.exchange(false)) quiet_since_us_ = quiet_since;
    if (last != 0)
        QV_LOG_WARN("AudioStream: no audio from the capture for 1 s");
    else
        QV_LOG_WARN("AudioStream: no audio from the capture within %.1f s of its start", double(allowed) / 1e6);
    const uint64_t done = restarts_.load();
    if (done >= uint64_t(watch_.restarts)) {
        QV_LOG_WARN("AudioStream: no capture restarts left (%llu used) — waiting for audio", ull(done));
        return true;
    }
    restarts_.store(done + 1);
    QV_LOG_WARN("AudioStream: restarting the capture (%llu of %d)", ull(done + 1), watch_.restarts);
    capture_.stop();
    if (!capture_.start(sample_rate_, channels_, "", latency_ms_)) {
        QV_LOG_WARN("AudioStream: the capture did not restart — stopping audio");
        return false;
    }
    stalled_ = false;  // the new parec gets its own allowance for its first PCM
    return true;
}

void AudioStream::audio_flows(int64_t now_us) {
    stalled_ = false;
    if (active_.exchange(true)) return;
    QV_LOG_INFO("AudioStream: audio from the capture again after %lld ms without",
                (long long)((now_us - quiet_since_us_) / 1000));
}

void AudioStream::report_if_due(int64_t now_us) {
    if (now_us < next_report_us_) return;
    report();
    next_report_us_ += kReportIntervalUs;
    if (next_report_us_ < now_us) next_report_us_ = now_us + kReportIntervalUs;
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
            "AudioStream: %llu buffers captured, 0 audible (source=%s) — loopback is SILENT: muted sink, wrong device, or DRM content",
            ull(buffers), source_label());
        return;
    }
    QV_LOG_INFO(
        "AudioStream: sent=%llu audible=%llu/%llu errors=%llu parity=%llu sym=%llu skipped=%llu perr=%llu",
        ull(sent_.load()), ull(audible), ull(buffers), ull(errors_.load()), ull(parity_.load()),
        ull(parity_symbols_.load()), ull(skipped_.load()), ull(parity_errors_.load()));
}

}  // namespace qv
