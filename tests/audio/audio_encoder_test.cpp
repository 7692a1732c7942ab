// libopus as the agent sets it up: restricted low delay, CBR, 5 ms frames; and what a
// decoder makes of the packets.
#include "audio/audio_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "tests/audio/tone.h"
#include "tests/support/log_capture.h"

namespace qv {
namespace {

TEST(AudioEncoder, LowDelaySettingsReadBack) {
    test::LogCapture log;
    AudioEncoder encoder;
    ASSERT_TRUE(encoder.init(48000, 2, 128000));
    EXPECT_EQ(encoder.application(), OPUS_APPLICATION_RESTRICTED_LOWDELAY);
    EXPECT_EQ(encoder.application(), 2051);
    EXPECT_EQ(encoder.vbr(), 0);
    EXPECT_EQ(encoder.lookahead(), 120);
    EXPECT_EQ(encoder.frame_size(), 240);
    EXPECT_EQ(encoder.frame_duration_ms(), 5);
    EXPECT_EQ(
        log.count("AudioEncoder: Opus 48000Hz 2ch 128000bps CBR, RESTRICTED_LOWDELAY, 240-sample frames (5 ms), lookahead 2.5 ms -> codec delay 7.5 ms"),
        1)
        << log.text();
}

enum class Signal { Sawtooth, Sine, Silence };

// Left: a sawtooth (the self-test's signal), right its negation; a 440 Hz sine; or digital
// silence, which an encoder with DTX on would shrink to 1-byte packets after 10 frames.
std::vector<int16_t> steady_signal(Signal signal, size_t frame, size_t frames) {
    if (signal == Signal::Sine) return test::stereo_sine(440, 48000, frame * frames, frames, 12000);
    std::vector<int16_t> pcm(frames * 2);
    if (signal == Signal::Silence) return pcm;
    for (size_t i = 0; i < frames; ++i) {
        const long n = long(frame * frames + i);
        pcm[2 * i] = int16_t(((n % 109) - 54) * 8000 / 54);
        pcm[2 * i + 1] = int16_t(-pcm[2 * i]);
    }
    return pcm;
}

TEST(AudioEncoder, SteadySignalsAndSilenceGive80ByteCeltPacketsThatDecodeTo5Ms) {
    struct Case {
        Signal signal;
        const char* name;
    } const kCases[] = {{Signal::Sawtooth, "sawtooth"}, {Signal::Sine, "sine"}, {Signal::Silence, "silence"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        AudioEncoder encoder;
        ASSERT_TRUE(encoder.init(48000, 2, 128000));
        int error = 0;
        OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
        ASSERT_NE(decoder, nullptr);
        std::vector<uint8_t> packet;
        std::vector<int16_t> decoded, all;
        for (size_t f = 0; f < 200; ++f) {
            const auto pcm = steady_signal(c.signal, f, 240);
            ASSERT_EQ(encoder.encode(pcm.data(), 240, packet), 80) << "frame " << f;
            ASSERT_EQ(packet.size(), 80u);
            const int config = packet[0] >> 3;
            EXPECT_GE(config, 16) << "not CELT-only, frame " << f;
            EXPECT_EQ(opus_packet_get_nb_samples(packet.data(), opus_int32(packet.size()), 48000), 240);
            // A decoder that does not know the frame size: room for 120 ms.
            decoded.assign(5760 * 2, 0);
            ASSERT_EQ(opus_decode(decoder, packet.data(), opus_int32(packet.size()), decoded.data(), 5760, 0),
                      240);
            all.insert(all.end(), decoded.begin(), decoded.begin() + 480);
        }
        // Concealment of a lost 5 ms packet also yields 5 ms.
        EXPECT_EQ(opus_decode(decoder, nullptr, 0, decoded.data(), 240, 0), 240);
        opus_decoder_destroy(decoder);
        if (c.signal == Signal::Sine) {
            // Past the start-up, the decoded stream is the tone.
            std::vector<int16_t> settled(all.begin() + 480 * 20, all.end());
            const auto tone = test::read_tone(settled, 48000);
            EXPECT_NEAR(tone.hz, 440, 2);
            EXPECT_NEAR(tone.peak, 12000, 1500);
        }
    }
}

TEST(AudioEncoder, RatesWithoutA5MsOpusFrameAreRefused) {
    struct Case {
        int rate, channels;
        bool ok;
        const char* message;
    } const kCases[] = {
        {44100, 2, false, "AudioEncoder: 220 samples is not an Opus frame at 44100Hz"},
        {22050, 2, false, "AudioEncoder: 110 samples is not an Opus frame at 22050Hz"},
        {16000, 1, true, nullptr},
        {8000, 2, true, nullptr},
        {0, 2, false, nullptr},
        {48000, 0, false, nullptr},
    };
    for (const auto& c : kCases) {
        test::LogCapture log;
        AudioEncoder encoder;
        EXPECT_EQ(encoder.init(c.rate, c.channels, 64000), c.ok) << c.rate;
        if (c.message) {
            EXPECT_EQ(log.count(c.message), 1) << log.text();
        }
        if (c.ok) {
            EXPECT_EQ(encoder.frame_size(), c.rate / 200);
        }
    }
}

TEST(AudioEncoder, EncodeFailuresReturnNegativeAndEmptyTheOutput) {
    test::LogCapture log;
    AudioEncoder encoder;
    std::vector<uint8_t> out(10, 1);
    const auto pcm = steady_signal(Signal::Sine, 0, 240);
    EXPECT_EQ(encoder.encode(pcm.data(), 240, out), -1);  // not initialised
    ASSERT_TRUE(encoder.init(48000, 2, 128000));
    EXPECT_EQ(encoder.encode(pcm.data(), 0, out), -1);
    EXPECT_EQ(encoder.encode(nullptr, 240, out), -1);
    // 100 samples is no Opus frame: libopus refuses it.
    EXPECT_LT(encoder.encode(pcm.data(), 100, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.count("AudioEncoder: opus_encode failed: "), 1) << log.text();
    EXPECT_EQ(encoder.encode(pcm.data(), 240, out), 80);
    encoder.shutdown();
    EXPECT_EQ(encoder.encode(pcm.data(), 240, out), -1);
}

TEST(AudioEncoder, ARunOfFailuresIsLoggedOnceAtItsStartAndOnceAtItsEnd) {
    test::LogCapture log;
    AudioEncoder encoder;
    ASSERT_TRUE(encoder.init(48000, 2, 128000));
    const auto pcm = steady_signal(Signal::Sine, 0, 240);
    std::vector<uint8_t> out;
    // A second of failing packets, one that works, then a short run again.
    struct Step {
        int packets;
        int frames;
    } const kSteps[] = {{200, 100}, {1, 240}, {3, 100}, {1, 240}};
    for (const auto& step : kSteps)
        for (int i = 0; i < step.packets; ++i) encoder.encode(pcm.data(), step.frames, out);
    EXPECT_EQ(log.count("[ERROR] AudioEncoder: opus_encode failed: "), 2) << log.text();
    EXPECT_EQ(log.count("[INFO ] AudioEncoder: opus_encode works again after 200 failed packet(s)"), 1)
        << log.text();
    EXPECT_EQ(log.count("[INFO ] AudioEncoder: opus_encode works again after 3 failed packet(s)"), 1)
        << log.text();
}

}  // namespace
}  // namespace qv
