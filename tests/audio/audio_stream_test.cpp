// AudioStream with a fed pipe in place of parec and a real UDP socket at the other end: what
// goes on the wire, the block rules in the running stream, its start refusals and its logs.
#include "audio/audio_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <sodium.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "core/unique_fd.h"
#include "net/encryption.h"
#include "net/udp_sender.h"
#include "tests/audio/audio_test_util.h"
#include "tests/audio/tone.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::array<uint8_t, 32> audio_key() {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0xA0 + 7 * i);
    return k;
}

struct Received {
    PacketHeader header;
    std::vector<uint8_t> plain;  // opened payload
    std::vector<uint8_t> sealed;
};

// The launcher's audio socket.
class AudioPeer {
public:
    AudioPeer() {
        fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_.reset();
        int big = 8 << 20;
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        socklen_t len = sizeof a;
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    uint16_t port() const { return port_; }
    // Next datagram, opened with `key`; false on timeout or a datagram that does not open.
    bool receive(const std::array<uint8_t, 32>& key, Received& out, std::chrono::milliseconds wait) {
        timeval tv{0, suseconds_t(wait.count() * 1000)};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buf[2048];
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < ssize_t(kPacketHeaderSize + kAeadTagSize)) return false;
        out.header = read_header(buf);
        out.sealed.assign(buf + kPacketHeaderSize, buf + n);
        out.plain.resize(out.sealed.size());
        size_t plain = 0;
        if (!decrypt_packet_with_key(key.data(), out.header, out.sealed.data(), out.sealed.size(),
                                     out.plain.data(), plain))
            return false;
        out.plain.resize(plain);
        return true;
    }

private:
    UniqueFd fd_;
    uint16_t port_ = 0;
};

class AudioStreamTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        test::write_script(bin_.file("pactl"), "printf 'qvtest\\n'");
        ASSERT_NE(peer_.port(), 0);
        ASSERT_TRUE(sender_.open("127.0.0.1", peer_.port(), 0));
    }
    bool start(bool parity) {
        stream_.parity_enabled.store(parity);
        return stream_.start(sender_, key_.data(), key_.size(), 48000, 2, 128000);
    }
    // `count` 5 ms buffers of a 440 Hz tone, continuing the tone from earlier calls.
    bool feed_tone(int count) {
        for (int i = 0; i < count; ++i) {
            auto pcm = test::stereo_sine(440, 48000, fed_ * 240, 240, 12000);
            ++fed_;
            if (!runner_.write_bytes(pcm.data(), pcm.size() * 2)) return false;
        }
        return true;
    }
    std::vector<Received> receive_all(size_t count) {
        std::vector<Received> out;
        Received r;
        while (out.size() < count && peer_.receive(key_, r, 5s)) out.push_back(r);
        return out;
    }

    test::TempDir bin_;
    test::ScopedPath path_{bin_.path()};
    std::array<uint8_t, 32> key_ = audio_key();
    test::RecordingRunner runner_;
    AudioPeer peer_;
    UdpSender sender_;
    AudioStream stream_{&runner_};
    size_t fed_ = 0;
};

TEST_F(AudioStreamTest, DataPacketsAndParitySymbolsOnTheWire) {
    test::LogCapture log;
    ASSERT_TRUE(start(true));
    EXPECT_EQ(
        log.count("AudioStream: started (48000Hz 2ch, 240-sample frames, qvtest.monitor, parity 4:2 ON)"), 1)
        << log.text();
    EXPECT_EQ(runner_.argv(),
              (std::vector<std::string>{"parec", "--device", "qvtest.monitor", "--format=s16le", "--rate",
                                        "48000", "--channels", "2", "--latency-msec=5", "--raw"}));
    constexpr int kBlocks = 50;
    ASSERT_TRUE(feed_tone(4 * kBlocks));
    auto got = receive_all(6 * kBlocks);
    ASSERT_EQ(got.size(), size_t(6 * kBlocks));

    std::vector<int16_t> decoded;
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_NE(decoder, nullptr);
    uint64_t last_ts = 0;
    for (int b = 0; b < kBlocks; ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        const Received* d = &got[size_t(6 * b)];
        for (unsigned slot = 0; slot < 4; ++slot) {
            const PacketHeader& h = d[slot].header;
            EXPECT_EQ(h.stream, kAudioStream);
            EXPECT_EQ(h.frame_id, uint32_t(4 * b + slot));
            EXPECT_EQ(h.index, 0);
            EXPECT_EQ(h.count, 1);
            EXPECT_EQ(h.flags, 0x0C);
            EXPECT_EQ(h.fec_group, 0);
            EXPECT_GE(h.timestamp_us, last_ts);
            last_ts = h.timestamp_us;
            EXPECT_EQ(d[slot].plain.size(), 80u);
            std::vector<int16_t> pcm(480);
            ASSERT_EQ(opus_decode(decoder, d[slot].plain.data(), 80, pcm.data(), 240, 0), 240);
            decoded.insert(decoded.end(), pcm.begin(), pcm.end());
        }
        audioparity::ShardHeader shard[2];
        for (unsigned r = 0; r < 2; ++r) {
            const Received& p = d[4 + r];
            EXPECT_EQ(p.header.stream, kAudioStream);
            EXPECT_EQ(p.header.frame_id, uint32_t(4 * b));
            EXPECT_EQ(p.header.index, r);
            EXPECT_EQ(p.header.count, 4);
            EXPECT_EQ(p.header.flags, 0x24);
            EXPECT_EQ(p.header.fec_group, 0);
            EXPECT_EQ(p.header.timestamp_us, d[3].header.timestamp_us) << "not the fourth packet's timestamp";
            ASSERT_EQ(p.plain.size(), 96u);
            ASSERT_EQ(audioparity::parse_shard(p.plain.data(), p.plain.size(), shard[r]),
                      audioparity::Guard::Ok);
            EXPECT_EQ(shard[r].repair_index, r);
            EXPECT_EQ(shard[r].shard_len, 80);
            for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(shard[r].orig_len[i], 80);
            // Sealed under the pad 0xA5C3: the nonce of pad 0 does not open it.
            uint8_t nonce[kNonceSize];
            audioparity::build_nonce(kAudioStream, p.header.frame_id, p.header.index, 0x0C, nonce);
            uint8_t ad[kPacketHeaderSize];
            write_header(p.header, ad);
            std::vector<uint8_t> scratch(p.sealed.size());
            unsigned long long scratch_len = 0;
            EXPECT_NE(crypto_aead_chacha20poly1305_ietf_decrypt(scratch.data(), &scratch_len, nullptr,
                                                                p.sealed.data(), p.sealed.size(), ad,
                                                                sizeof ad, nonce, key_.data()),
                      0);
        }
        // The repairs rebuild packets 0 and 1 from 2 and 3.
        audioparity::BlockDecoder block;
        ASSERT_EQ(block.add(false, 2, shard[0], d[2].plain.data(), d[2].plain.size()),
                  audioparity::Guard::Ok);
        ASSERT_EQ(block.add(false, 3, shard[0], d[3].plain.data(), d[3].plain.size()),
                  audioparity::Guard::Ok);
        for (unsigned r = 0; r < 2; ++r)
            ASSERT_EQ(block.add(true, r, shard[r], d[4 + r].plain.data() + 16, 80), audioparity::Guard::Ok);
        std::vector<std::vector<uint8_t>> rebuilt;
        ASSERT_TRUE(block.recover(rebuilt));
        EXPECT_EQ(rebuilt[0], d[0].plain);
        EXPECT_EQ(rebuilt[1], d[1].plain);
    }
    opus_decoder_destroy(decoder);
    const auto tone = test::read_tone(std::vector<int16_t>(decoded.begin() + 480 * 20, decoded.end()), 48000);
    EXPECT_NEAR(tone.hz, 440, 2);

    stream_.stop();
    EXPECT_EQ(stream_.sent(), uint64_t(4 * kBlocks));
    EXPECT_EQ(stream_.parity_blocks(), uint64_t(kBlocks));
    EXPECT_EQ(stream_.parity_symbols(), uint64_t(2 * kBlocks));
    EXPECT_EQ(
        log.count("AudioStream: thread exit (sent=200, errors=0, parity=50, parity symbols=100, skipped=0, parity errors=0)"),
        1)
        << log.text();
    EXPECT_EQ(log.count("capture ended"), 0) << "a stop is not the end of the capture";
}

TEST_F(AudioStreamTest, WithoutParityOnlyDataPacketsAndTheSequenceSurvivesARestart) {
    ASSERT_TRUE(start(false));
    ASSERT_TRUE(feed_tone(6));
    auto got = receive_all(6);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].header.frame_id, i);
        EXPECT_EQ(got[i].header.flags, 0x0C);
    }
    // Restart with parity in the middle of a block (slot 2): that block is abandoned, the next one
    // gets its repairs. The numbering goes on, so no nonce repeats under the key.
    ASSERT_TRUE(start(true));
    ASSERT_TRUE(feed_tone(6));
    got = receive_all(8);
    ASSERT_EQ(got.size(), 8u);
    const uint32_t expected_ids[] = {6, 7, 8, 9, 10, 11, 8, 8};
    const uint8_t expected_flags[] = {0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x24, 0x24};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].header.frame_id, expected_ids[i]) << i;
        EXPECT_EQ(got[i].header.flags, expected_flags[i]) << i;
    }
    Received extra;
    EXPECT_FALSE(peer_.receive(key_, extra, 200ms)) << "a parity symbol for the abandoned block";
    stream_.stop();
    EXPECT_EQ(stream_.parity_blocks(), 1u);
}

// A 5 ms Opus packet never comes near the parity limits, so the test reshapes the third packet
// of each block: over 1100 bytes the block completes without parity and counts as skipped; over
// the 1146-byte shard limit it is abandoned and counts nothing. The data packets go out as they are.
TEST_F(AudioStreamTest, APacketOverTheParityLimitSkipsItsBlocksParity) {
    struct Block {
        const char* name;
        size_t third_length;  // 0: the encoder's 80 bytes
        bool parity;
    } const kBlocks[] = {
        {"a packet over the parity limit", 1101, false},
        {"a packet at the parity limit", 1100, true},
        {"a packet at the shard limit", 1146, false},
        {"a packet over the shard limit", 1147, false},
        {"80-byte packets", 0, true},
    };
    constexpr size_t kCount = std::size(kBlocks);
    // A copy: the audio thread may outlive this scope when an assertion ends the test early.
    stream_.reshape_packet = [blocks = std::vector<Block>(std::begin(kBlocks), std::end(kBlocks))](
                                 uint8_t* packet, size_t length, uint64_t sequence) {
        const size_t block = size_t(sequence / 4);
        if (sequence % 4 != 2 || block >= blocks.size() || blocks[block].third_length == 0) return length;
        std::memset(packet + length, 0x5A, blocks[block].third_length - length);
        return blocks[block].third_length;
    };
    test::LogCapture log;
    ASSERT_TRUE(start(true));
    ASSERT_TRUE(feed_tone(int(4 * kCount)));
    size_t datagrams = 0;
    for (const Block& b : kBlocks) datagrams += b.parity ? 6 : 4;
    const std::vector<Received> got = receive_all(datagrams);
    ASSERT_EQ(got.size(), datagrams);
    Received extra;
    EXPECT_FALSE(peer_.receive(key_, extra, 200ms)) << "a parity symbol for a block without parity";

    size_t at = 0;
    for (size_t b = 0; b < kCount; ++b) {
        SCOPED_TRACE(kBlocks[b].name);
        for (unsigned slot = 0; slot < 4; ++slot, ++at) {
            EXPECT_EQ(got[at].header.frame_id, uint32_t(4 * b + slot));
            EXPECT_EQ(got[at].header.flags, 0x0C);
            const size_t want = slot == 2 && kBlocks[b].third_length ? kBlocks[b].third_length : 80;
            EXPECT_EQ(got[at].plain.size(), want);
        }
        if (!kBlocks[b].parity) continue;
        for (unsigned r = 0; r < 2; ++r, ++at) {
            EXPECT_EQ(got[at].header.flags, 0x24);
            EXPECT_EQ(got[at].header.frame_id, uint32_t(4 * b));
            audioparity::ShardHeader shard;
            ASSERT_EQ(audioparity::parse_shard(got[at].plain.data(), got[at].plain.size(), shard),
                      audioparity::Guard::Ok);
            EXPECT_EQ(shard.shard_len, kBlocks[b].third_length ? kBlocks[b].third_length : 80);
        }
    }
    stream_.stop();
    EXPECT_EQ(stream_.sent(), 4 * kCount);
    EXPECT_EQ(stream_.skipped(), 2u) << "the blocks over the parity limit within the shard limit";
    EXPECT_EQ(stream_.parity_blocks(), 2u);
    EXPECT_EQ(stream_.parity_symbols(), 4u);
    EXPECT_EQ(stream_.parity_errors(), 0u);
    EXPECT_EQ(
        log.count("AudioStream: thread exit (sent=20, errors=0, parity=2, parity symbols=4, skipped=2, "), 1)
        << log.text();
}

TEST_F(AudioStreamTest, CaptureEndStopsTheThreadButNotTheStream) {
    test::LogCapture log;
    ASSERT_TRUE(start(true));
    ASSERT_TRUE(feed_tone(3));
    runner_.close_writer();
    ASSERT_TRUE(test::wait_until([&] { return !stream_.active(); }, 5s));
    EXPECT_TRUE(stream_.running());
    EXPECT_EQ(log.count("AudioCapture: parec closed the pipe after 0/960 bytes"), 1) << log.text();
    EXPECT_EQ(log.count("AudioStream: capture ended — stopping audio"), 1) << log.text();
    EXPECT_EQ(log.count("AudioStream: thread exit (sent=3, errors=0, parity=0, parity symbols=0, skipped=0"),
              1)
        << log.text();
    stream_.stop();
    EXPECT_FALSE(stream_.running());
    EXPECT_EQ(log.count("AudioStream: capture ended"), 1);
}

// parec alive but delivering nothing: one WARN a second after the last bytes, a restart, and the
// summary every 5 s whether audio comes or not.
TEST_F(AudioStreamTest, AStalledCaptureIsRestartedAndTheSummaryGoesOn) {
    test::LogCapture log;
    stream_.set_capture_watch({.first_audio_us = 20'000'000, .restarts = 3});
    ASSERT_TRUE(start(false));
    ASSERT_TRUE(feed_tone(20));
    const auto last_fed = std::chrono::steady_clock::now();
    ASSERT_EQ(receive_all(20).size(), 20u);
    const std::string stalled = "[WARN ] AudioStream: no audio from the capture for 1 s";
    ASSERT_TRUE(test::wait_until([&] { return log.count(stalled) == 1; }, 10s, 5ms)) << log.text();
    const auto warned_after = std::chrono::steady_clock::now() - last_fed;
    EXPECT_GE(warned_after, 1000ms);
    EXPECT_LT(warned_after, 1000ms + test::scheduling_slack(400ms));
    ASSERT_TRUE(test::wait_until([&] { return runner_.starts() == 2; }, 5s)) << log.text();
    EXPECT_EQ(log.count("[WARN ] AudioStream: restarting the capture (1 of 3)"), 1) << log.text();
    EXPECT_FALSE(stream_.active()) << "no audio is flowing";
    EXPECT_TRUE(stream_.running());
    // The summary comes 5 s after the start while nothing arrives.
    ASSERT_TRUE(test::wait_until([&] { return log.count("AudioStream: sent=20 ") == 1; }, 10s)) << log.text();
    EXPECT_EQ(log.count(stalled), 1) << "one WARN per stall";
    // The restarted capture's pipe: the stream goes on with the next sequence number.
    ASSERT_TRUE(feed_tone(4));
    auto again = receive_all(4);
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[0].header.frame_id, 20u);
    EXPECT_TRUE(stream_.active());
    EXPECT_EQ(log.count("[INFO ] AudioStream: audio from the capture again after "), 1) << log.text();
    EXPECT_EQ(stream_.capture_restarts(), 1u);
    stream_.stop();
}

TEST_F(AudioStreamTest, RestartsAreBoundedAndAudioThatComesLateStillFlows) {
    test::LogCapture log;
    stream_.set_capture_watch({.first_audio_us = 300'000, .restarts = 2});
    ASSERT_TRUE(start(false));
    const std::string gave_up = "[WARN ] AudioStream: no capture restarts left (2 used) — waiting for audio";
    ASSERT_TRUE(test::wait_until([&] { return log.count(gave_up) == 1; }, 20s)) << log.text();
    EXPECT_EQ(runner_.starts(), 3) << "the first start and two restarts";
    EXPECT_EQ(log.count("[WARN ] AudioStream: no audio from the capture within 0.3 s of its start"), 3)
        << log.text();
    EXPECT_EQ(log.count("[WARN ] AudioStream: restarting the capture (2 of 2)"), 1) << log.text();
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(log.count("AudioStream: no audio from the capture"), 3) << "no WARN after the last";
    ASSERT_TRUE(feed_tone(3));
    EXPECT_EQ(receive_all(3).size(), 3u);
    EXPECT_TRUE(stream_.active());
    stream_.stop();
}

TEST_F(AudioStreamTest, StartRefusals) {
    struct Case {
        const char* name;
        size_t key_length;
        int rate;
        bool close_sender;
        const char* fail_step;
        std::vector<const char*> lines;
    } const kCases[] = {
        {"16-byte key",
         16,
         48000,
         false,
         nullptr,
         {"AudioStream: refusing to start with a 16-byte audio key (want 32)"}},
        {"sender not open", 32, 48000, true, nullptr, {"AudioStream: UDP sender is not open"}},
        {"no 5 ms Opus frame",
         32,
         44100,
         false,
         nullptr,
         {"AudioEncoder: 220 samples is not an Opus frame at 44100Hz", "AudioStream: encoder init failed"}},
        {"parec cannot be forked",
         32,
         48000,
         false,
         "fork",
         {"AudioCapture: fork() failed: ", "AudioStream: capture start failed (is PulseAudio running?)"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::RecordingRunner runner;
        if (c.fail_step) runner.fail_with(c.fail_step);
        UdpSender sender;
        ASSERT_TRUE(sender.open("127.0.0.1", peer_.port(), 0));
        if (c.close_sender) sender.close();
        AudioStream stream(&runner);
        EXPECT_FALSE(stream.start(sender, key_.data(), c.key_length, c.rate, 2, 128000));
        EXPECT_FALSE(stream.running());
        for (const char* line : c.lines) EXPECT_EQ(log.count(line), 1) << line << "\n" << log.text();
        EXPECT_EQ(log.count("AudioStream: started"), 0);
    }
}

TEST_F(AudioStreamTest, SilentSourceIsReportedUntilSoundAppears) {
    test::LogCapture log;
    ASSERT_TRUE(start(false));
    // Real time matters here: the report comes every 5 s of wall clock.
    std::atomic<bool> loud{false}, done{false};
    auto writer = std::async(std::launch::async, [&] {
        const std::vector<int16_t> silence(480, 0);
        size_t n = 0;
        while (!done.load()) {
            bool ok = loud.load() ? feed_tone(1) : runner_.write_bytes(silence.data(), 960);
            if (!ok) return false;
            ++n;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    });
    const std::string silent =
        "0 audible (source=qvtest.monitor) — loopback is SILENT: muted sink, wrong device, or DRM content";
    EXPECT_TRUE(test::wait_until([&] { return log.count(silent) >= 1; }, 8s)) << log.text();
    loud.store(true);
    EXPECT_TRUE(test::wait_until([&] { return log.count("AudioStream: sent=") >= 1; }, 8s)) << log.text();
    done.store(true);
    EXPECT_TRUE(writer.get());
    stream_.stop();
    EXPECT_EQ(log.count(silent), 1) << log.text();
    EXPECT_EQ(log.count("AudioStream: ") - log.count("AudioStream: sent="), 4)
        << "started, its priority, SILENT, thread exit";
    EXPECT_NE(log.text().find(" errors=0 parity=0 sym=0 skipped=0 perr=0"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace qv
