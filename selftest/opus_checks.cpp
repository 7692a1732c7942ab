// Group [7]: the Opus encoder's low-delay settings as libopus reads them back, and what the
// reference decoder and packet parser make of its packets.
#include <opus/opus.h>

#include <memory>
#include <vector>

#include "audio/audio_encoder.h"
#include "selftest/opus_toc.h"
#include "selftest/selftest_groups.h"

namespace qv {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrameSamples = 240;  // 5 ms at 48 kHz
constexpr int kPackets = 50;
constexpr int kUnknownFrameRoom = 5760;  // 120 ms, the longest Opus packet

static_assert(OPUS_APPLICATION_RESTRICTED_LOWDELAY == 2051);

// A sawtooth on the left, its negation on the right; n runs over all frames.
std::vector<int16_t> test_signal(int frame) {
    std::vector<int16_t> pcm(size_t(kFrameSamples) * kChannels);
    for (int i = 0; i < kFrameSamples; ++i) {
        const long n = long(frame) * kFrameSamples + i;
        pcm[2 * size_t(i)] = int16_t(((n % 109) - 54) * 8000 / 54);
        pcm[2 * size_t(i) + 1] = int16_t(-pcm[2 * size_t(i)]);
    }
    return pcm;
}

struct DecoderDeleter {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

void check_settings(CheckReport& report, const AudioEncoder& encoder) {
    if (!report.check(encoder.frame_size() == kFrameSamples && encoder.frame_duration_ms() == 5,
                      "frame is 5 ms = 240 samples per channel"))
        report.detail("%d samples, %d ms", encoder.frame_size(), encoder.frame_duration_ms());
    if (!report.check(encoder.application() == OPUS_APPLICATION_RESTRICTED_LOWDELAY,
                      "libopus reads back RESTRICTED_LOWDELAY"))
        report.detail("application %d", encoder.application());
    if (!report.check(encoder.vbr() == 0, "libopus reads back CBR (VBR=0)"))
        report.detail("VBR %d", encoder.vbr());
    if (!report.check(encoder.lookahead() == 120, "lookahead is 2.5 ms (120 samples), not 6.5 ms"))
        report.detail("lookahead %d samples", encoder.lookahead());
    const int delay_us = encoder.lookahead() * 1000 / 48 + encoder.frame_duration_ms() * 1000;
    if (!report.check(delay_us == 7500, "codec delay 7.5 ms (was 16.5 ms with APPLICATION_AUDIO at 10 ms)"))
        report.detail("codec delay %d us", delay_us);
}

struct EncodedSignal {
    std::vector<std::vector<uint8_t>> packets;  // empty where encoding failed
    bool all_80_bytes = true;
    int first_other_length = 0;  // the encoder's answer for the first packet that was not 80 bytes
};

EncodedSignal encode_test_signal(AudioEncoder& encoder) {
    EncodedSignal signal;
    for (int f = 0; f < kPackets; ++f) {
        const std::vector<int16_t> pcm = test_signal(f);
        std::vector<uint8_t> packet;
        const int length = encoder.encode(pcm.data(), kFrameSamples, packet);
        if (length != 80 && signal.all_80_bytes) {
            signal.all_80_bytes = false;
            signal.first_other_length = length;
        }
        if (length < 1) packet.clear();
        signal.packets.push_back(std::move(packet));
    }
    return signal;
}

void check_packets(CheckReport& report, OpusDecoder* decoder,
                   const std::vector<std::vector<uint8_t>>& packets) {
    bool celt = !packets.empty(), toc_agrees = !packets.empty(), decodes = !packets.empty();
    int bad_toc = -1, parsed = 0, told = 0, decoded = 0;
    std::vector<int16_t> pcm(size_t(kUnknownFrameRoom) * kChannels);
    for (const std::vector<uint8_t>& p : packets) {
        const opus_int32 length = opus_int32(p.size());
        if (p.empty() || !opus_toc_is_celt_only(p[0])) {
            celt = false;
            if (bad_toc < 0) bad_toc = p.empty() ? 0x100 : p[0];
        }
        const int from_toc = opus_toc_packet_samples(p.data(), p.size(), kRate);
        const int from_libopus = p.empty() ? -1 : opus_packet_get_nb_samples(p.data(), length, kRate);
        if (from_toc != from_libopus || from_toc != kFrameSamples) {
            if (toc_agrees) parsed = from_toc, told = from_libopus;
            toc_agrees = false;
        }
        // A decoder that does not know the frame size gets room for the longest packet.
        const int got =
            p.empty() ? -1 : opus_decode(decoder, p.data(), length, pcm.data(), kUnknownFrameRoom, 0);
        if (got != kFrameSamples) {
            if (decodes) decoded = got;
            decodes = false;
        }
    }
    if (!report.check(celt, "every packet is CELT (no SILK, so no in-band FEC to lose)")) {
        if (bad_toc > 0xFF)
            report.detail("a packet failed to encode");
        else
            report.detail("a packet's table-of-contents byte is 0x%02x (config %d)", bad_toc, bad_toc >> 3);
    }
    if (!report.check(toc_agrees, "TOC parser agrees with opus_packet_get_nb_samples (240)"))
        report.detail("table of contents: %d samples, libopus: %d", parsed, told);
    if (!report.check(decodes, "a decoder that does not know the frame size gets 240 samples"))
        report.detail("a packet decoded to %d samples", decoded);
    const int concealed = opus_decode(decoder, nullptr, 0, pcm.data(), kFrameSamples, 0);
    if (!report.check(concealed == kFrameSamples, "PLC for a lost 5 ms frame produces exactly 5 ms"))
        report.detail("concealment gave %d samples", concealed);
}

}  // namespace

bool open_audio_encoder(AudioEncoder& encoder, int sample_rate, int channels, int bitrate) {
    return encoder.init(sample_rate, channels, bitrate);
}

void check_low_delay_audio(CheckReport& report, const AudioEncoderOpener& open_encoder) {
    report.line("[7] low-delay audio: RESTRICTED_LOWDELAY, CBR, 5 ms frames");
    AudioEncoder encoder;
    if (!report.check(open_encoder(encoder, kRate, kChannels, 128000),
                      "Opus encoder initialises at 48 kHz stereo 128 kbit/s")) {
        report.detail("libopus refused the encoder (see the AudioEncoder line on stderr)");
        return;
    }
    check_settings(report, encoder);

    int error = OPUS_OK;
    std::unique_ptr<OpusDecoder, DecoderDeleter> decoder(opus_decoder_create(kRate, kChannels, &error));
    if (!report.check(decoder != nullptr, "reference Opus decoder created")) {
        report.detail("opus_decoder_create: %s", opus_strerror(error));
        return;
    }
    const EncodedSignal signal = encode_test_signal(encoder);
    if (!report.check(signal.all_80_bytes, "every packet is 80 bytes (CBR at 128 kbit/s, 5 ms)"))
        report.detail("the encoder answered %d for a packet", signal.first_other_length);
    check_packets(report, decoder.get(), signal.packets);
}

}  // namespace qv
