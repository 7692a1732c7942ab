// AudioCapture: the parec argument list, exact reads from the pipe, the audible rule, the
// end of the pipe, stopping a child that ignores SIGTERM, and the real parec on a private
// PulseAudio daemon.
#include "audio/audio_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include "core/clock.h"
#include "tests/audio/audio_test_util.h"
#include "tests/audio/pulse_server.h"
#include "tests/audio/tone.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

using test::RecordingRunner;
using test::ScopedPath;
using test::write_script;

TEST(AudioCapture, ParecArgumentsFollowTheDefaultSink) {
    struct Case {
        const char* name;
        const char* pactl;  // script body; nullptr: no pactl on PATH
        const char* source;
        std::vector<std::string> argv;
        const char* info;
    } const kCases[] = {
        {"default sink named by pactl",
         "printf 'alsa_output.pci-0000_00_1f.3.analog-stereo\\n'",
         "",
         {"parec", "--device", "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor", "--format=s16le",
          "--rate", "48000", "--channels", "2", "--latency-msec=5", "--raw"},
         "AudioCapture: parec started (source=alsa_output.pci-0000_00_1f.3.analog-stereo.monitor, 48000Hz, "
         "2ch, "
         "--latency-msec=5, pid=-1)"},
        {"trailing carriage return and spaces are stripped",
         "printf 'qvtest \\r\\n  '",
         "",
         {"parec", "--device", "qvtest.monitor", "--format=s16le", "--rate", "48000", "--channels", "2",
          "--latency-msec=5", "--raw"},
         "source=qvtest.monitor"},
        {"no pactl",
         nullptr,
         "",
         {"parec", "--format=s16le", "--rate", "48000", "--channels", "2", "--latency-msec=5", "--raw"},
         "AudioCapture: parec started (source=default, 48000Hz, 2ch, --latency-msec=5, pid=-1)"},
        {"pactl prints nothing",
         "exit 0",
         "",
         {"parec", "--format=s16le", "--rate", "48000", "--channels", "2", "--latency-msec=5", "--raw"},
         "source=default"},
        {"pactl fails",
         "printf 'Connection failure\\n'; exit 1",
         "",
         {"parec", "--format=s16le", "--rate", "48000", "--channels", "2", "--latency-msec=5", "--raw"},
         "source=default"},
        {"a named source needs no pactl",
         "printf 'other\\n'",
         "mic.source",
         {"parec", "--device", "mic.source", "--format=s16le", "--rate", "44100", "--channels", "1",
          "--latency-msec=20", "--raw"},
         "source=mic.source, 44100Hz, 1ch, --latency-msec=20"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::TempDir bin;
        if (c.pactl) write_script(bin.file("pactl"), c.pactl);
        ScopedPath path(bin.path());
        test::LogCapture log;
        RecordingRunner runner;
        AudioCapture capture(&runner);
        const bool mono = std::string(c.source) == "mic.source";
        ASSERT_TRUE(capture.start(mono ? 44100 : 48000, mono ? 1 : 2, c.source, mono ? 20 : 5));
        EXPECT_EQ(runner.argv(), c.argv);
        EXPECT_EQ(log.count(c.info), 1) << log.text();
    }
}

TEST(AudioCapture, ReadsExactBuffersAndCountsTheAudibleOnes) {
    test::LogCapture log;
    RecordingRunner runner;
    AudioCapture capture(&runner);
    ASSERT_TRUE(capture.start(48000, 2, "src", 5));
    struct Case {
        const char* name;
        int16_t fill;
        int16_t odd_one;  // one sample of this value in the middle
        bool audible;
    } const kCases[] = {
        {"all zeros", 0, 0, false},           {"+33 throughout", 33, 33, false},
        {"-33 throughout", -33, -33, false},  {"one sample of 34", 0, 34, true},
        {"one sample of -34", 10, -34, true}, {"a loud tone", 0, 2900, true},
    };
    std::vector<int16_t> samples;
    uint64_t audible = 0, buffers = 0;
    for (const auto& c : kCases) {
        std::vector<int16_t> pcm(480, c.fill);
        pcm[237] = c.odd_one;
        // In three pieces, so the read has to gather them.
        auto bytes = reinterpret_cast<const uint8_t*>(pcm.data());
        auto writer = std::async(std::launch::async, [&] {
            bool ok = runner.write_bytes(bytes, 100);
            std::this_thread::sleep_for(20ms);
            ok = ok && runner.write_bytes(bytes + 100, 500);
            std::this_thread::sleep_for(20ms);
            return ok && runner.write_bytes(bytes + 600, 360);
        });
        ASSERT_TRUE(capture.read(samples, 240)) << c.name;
        EXPECT_TRUE(writer.get());
        EXPECT_EQ(samples, pcm) << c.name;
        ++buffers;
        audible += c.audible;
        EXPECT_EQ(capture.buffers(), buffers) << c.name;
        EXPECT_EQ(capture.audible_buffers(), audible) << c.name;
        EXPECT_EQ(AudioCapture::audible(pcm.data(), pcm.size()), c.audible) << c.name;
    }
    // The pipe ends halfway through a buffer.
    std::vector<int16_t> half(240, 500);
    ASSERT_TRUE(runner.write_bytes(half.data(), 480));
    runner.close_writer();
    EXPECT_FALSE(capture.read(samples, 240));
    EXPECT_EQ(log.count("AudioCapture: parec closed the pipe after 480/960 bytes"), 1) << log.text();
    EXPECT_FALSE(capture.running());
    EXPECT_FALSE(capture.read(samples, 240));
    EXPECT_EQ(capture.buffers(), buffers);
}

// parec's writes do not line up with our buffers: however the bytes arrive, each read hands
// out the next buffer whole and in order, and what a write brought beyond it waits for the next.
TEST(AudioCapture, BuffersComeOutWholeHoweverTheWritesAreCut) {
    const std::vector<std::vector<size_t>> kWrites = {
        {2880}, {1, 2879}, {2400, 480}, {959, 2, 1919}, {480, 960, 960, 480},
    };
    std::vector<int16_t> pcm(3 * 480);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(i * 7 - 5000);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    for (const auto& writes : kWrites) {
        SCOPED_TRACE(testing::PrintToString(writes));
        RecordingRunner runner;
        AudioCapture capture(&runner);
        ASSERT_TRUE(capture.start(48000, 2, "src", 5));
        size_t at = 0;
        for (size_t n : writes) {
            ASSERT_TRUE(runner.write_bytes(bytes + at, n));
            at += n;
        }
        std::vector<int16_t> samples;
        for (size_t buffer = 0; buffer < 3; ++buffer) {
            ASSERT_TRUE(capture.read(samples, 240)) << buffer;
            EXPECT_TRUE(
                std::equal(samples.begin(), samples.end(), pcm.begin() + std::ptrdiff_t(buffer * 480)))
                << "buffer " << buffer;
        }
        EXPECT_EQ(capture.buffers(), 3u);
    }
}

// parec alive but silent: a read must come back after its wait, keeping what came, so the
// stream can notice the silence.
TEST(AudioCapture, ReadForWaitsAtMostItsTimeAndKeepsAPartBuffer) {
    RecordingRunner runner;
    AudioCapture capture(&runner);
    const int64_t before = monotonic_us();
    ASSERT_TRUE(capture.start(48000, 2, "src", 5));
    const int64_t after = monotonic_us();
    EXPECT_GE(capture.started_us(), before);
    EXPECT_LE(capture.started_us(), after);
    EXPECT_EQ(capture.last_bytes_us(), 0) << "no bytes yet";
    std::vector<int16_t> pcm(480);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(3 * i + 100);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    std::vector<int16_t> samples;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(capture.read_for(samples, 240, 150), AudioCapture::ReadResult::Waiting);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 150ms + test::scheduling_slack(250ms));
    ASSERT_TRUE(runner.write_bytes(bytes, 500));
    EXPECT_EQ(capture.read_for(samples, 240, 100), AudioCapture::ReadResult::Waiting);
    EXPECT_GT(capture.last_bytes_us(), capture.started_us()) << "part of a buffer is audio too";
    ASSERT_TRUE(runner.write_bytes(bytes + 500, 460));
    ASSERT_EQ(capture.read_for(samples, 240, 100), AudioCapture::ReadResult::Samples);
    EXPECT_EQ(samples, pcm);
    EXPECT_EQ(capture.buffers(), 1u);
    runner.close_writer();
    EXPECT_EQ(capture.read_for(samples, 240, 100), AudioCapture::ReadResult::Ended);
    EXPECT_FALSE(capture.running());
}

TEST(AudioCapture, InterruptEndsABlockedReadQuietly) {
    test::LogCapture log;
    RecordingRunner runner;
    AudioCapture capture(&runner);
    ASSERT_TRUE(capture.start(48000, 2, "src", 5));
    std::vector<int16_t> samples;
    auto reader = std::async(std::launch::async, [&] { return capture.read(samples, 240); });
    EXPECT_EQ(reader.wait_for(150ms), std::future_status::timeout);
    capture.interrupt();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(reader.get());
    EXPECT_EQ(log.count("closed the pipe"), 0) << log.text();
    EXPECT_FALSE(capture.running());
}

TEST(AudioCapture, RealChildGetsTheArgumentsAndAnEmptyStdin) {
    test::TempDir bin;
    const std::string record = bin.file("argv.txt");
    // Records its arguments and what its standard input holds, then sends two buffers and a bit.
    write_script(bin.file("parec"), "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record +
                                        "\n/bin/cat > " + bin.file("stdin.txt") +
                                        "\n/usr/bin/head -c 2020 /dev/zero");
    write_script(bin.file("pactl"), "printf 'qvsink\\n'");
    ScopedPath path(bin.path());
    test::LogCapture log;
    AudioCapture capture;
    ASSERT_TRUE(capture.start(48000, 2, "", 5));
    EXPECT_GT(capture.child_pid(), 0);
    std::vector<int16_t> samples;
    EXPECT_TRUE(capture.read(samples, 240));
    EXPECT_TRUE(capture.read(samples, 240));
    EXPECT_FALSE(capture.read(samples, 240));
    EXPECT_EQ(log.count("AudioCapture: parec closed the pipe after 100/960 bytes"), 1) << log.text();
    EXPECT_EQ(
        test::read_file(record),
        "--device\nqvsink.monitor\n--format=s16le\n--rate\n48000\n--channels\n2\n--latency-msec=5\n--raw\n");
    EXPECT_EQ(test::read_file(bin.file("stdin.txt")), "");
    EXPECT_EQ(capture.child_pid(), -1);
}

TEST(AudioCapture, MissingParecEndsTheFirstRead) {
    test::TempDir bin;  // neither parec nor pactl
    ScopedPath path(bin.path());
    test::LogCapture log;
    AudioCapture capture;
    ASSERT_TRUE(capture.start(48000, 2, "", 5));
    std::vector<int16_t> samples;
    EXPECT_FALSE(capture.read(samples, 240));
    EXPECT_EQ(log.count("AudioCapture: parec started (source=default"), 1) << log.text();
    EXPECT_EQ(log.count("AudioCapture: parec closed the pipe after 0/960 bytes"), 1) << log.text();
}

TEST(AudioCapture, StopEndsAChildThatIgnoresSigterm) {
    test::TempDir bin;
    write_script(bin.file("parec"), "trap '' TERM\nwhile :; do /bin/sleep 0.05; done");
    ScopedPath path(bin.path());
    test::LogCapture log;
    AudioCapture capture;
    ASSERT_TRUE(capture.start(48000, 2, "src", 5));
    const pid_t pid = capture.child_pid();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(100ms);  // the trap is in place
    const auto t0 = std::chrono::steady_clock::now();
    capture.stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 150ms) << "SIGTERM was not given its chance";
    EXPECT_LT(took, 3s);
    // Reaped, not a zombie: the pid is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(AudioCapture, RealParecHearsAToneThroughTheNullSink) {
    test::PulseServer pulse;
    if (!pulse.start()) GTEST_SKIP() << pulse.error();
    ASSERT_TRUE(pulse.play_tone(440));
    test::ScopedPulseEnv env(pulse.server());
    test::LogCapture log;
    AudioCapture capture;
    ASSERT_TRUE(capture.start(48000, 2, "", 5));
    EXPECT_EQ(
        log.count("AudioCapture: parec started (source=qvtest.monitor, 48000Hz, 2ch, --latency-msec=5, pid="),
        1)
        << log.text();
    // The first PCM can take a second or two; after that it is the tone.
    std::vector<int16_t> samples, tone;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (capture.audible_buffers() == 0 && std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(capture.read(samples, 240)) << log.text();
    ASSERT_GT(capture.audible_buffers(), 0u) << "no audible buffer within 20 s";
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(capture.read(samples, 240));
        ASSERT_EQ(samples.size(), 480u);
        tone.insert(tone.end(), samples.begin(), samples.end());
    }
    const auto reading = test::read_tone(tone, 48000);
    EXPECT_NEAR(reading.hz, 440, 3);
    EXPECT_GT(reading.peak, 2000);
    const pid_t pid = capture.child_pid();
    capture.stop();
    EXPECT_EQ(::kill(pid, 0), -1) << "parec was not reaped";
}

TEST(AudioCapture, RealParecOfASilentSinkIsNotAudible) {
    test::PulseServer pulse;
    if (!pulse.start()) GTEST_SKIP() << pulse.error();
    test::ScopedPulseEnv env(pulse.server());
    AudioCapture capture;
    ASSERT_TRUE(capture.start(48000, 2, "", 5));
    std::vector<int16_t> samples;
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(capture.read(samples, 240)) << "buffer " << i;
    EXPECT_EQ(capture.buffers(), 300u);
    EXPECT_EQ(capture.audible_buffers(), 0u);
}

}  // namespace
}  // namespace qv
