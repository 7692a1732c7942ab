// The self-test as a support person reads it: the whole report on a healthy machine, and what
// changes when the environment, the encoder or libsodium let it down.
#include "selftest/selftest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/audio/parity_vectors.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

// A FILE* that writes into memory.
class MemoryOutput {
public:
    MemoryOutput() : file_(open_memstream(&buffer_, &size_)) {}
    ~MemoryOutput() {
        std::fclose(file_);
        std::free(buffer_);
    }
    MemoryOutput(const MemoryOutput&) = delete;
    MemoryOutput& operator=(const MemoryOutput&) = delete;
    std::FILE* file() { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

// Sets (or, with nullptr, removes) an environment variable for the test's scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string golden_report() {
    return test::read_file(test::source_dir() + "/tests/selftest/fixtures/selftest_pass.txt");
}

struct Report {
    int result;
    std::string text;
};

Report run_with(const SelftestHooks& hooks) {
    MemoryOutput out;
    const int result = run_selftest(out.file(), hooks);
    return {result, out.text()};
}

// The lines of `lines` from `title` up to the next group title (or the footer).
std::vector<std::string> group_lines(const std::vector<std::string>& lines, const std::string& title) {
    std::vector<std::string> group;
    bool inside = false;
    for (const std::string& line : lines) {
        if (inside && (line.rfind("[", 0) == 0 || line.rfind("====", 0) == 0)) break;
        if (line.rfind(title, 0) == 0) inside = true;
        if (inside) group.push_back(line);
    }
    return group;
}

class Selftest : public ::testing::Test {
protected:
    test::LogCapture log_;  // the components' log lines stay out of the test's output
    ScopedVariable rfi_{"QV_MEDIA_RFI", nullptr};
    ScopedVariable parity_{"QV_AUDIO_PARITY", nullptr};
};

TEST_F(Selftest, AHealthyMachineGetsTheWholeReportAndPasses) {
    const Report run = run_with({});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.text, golden_report());
}

TEST_F(Selftest, TheVideoSubkeyLineIsTheDerivationOfMasterBytes0To31) {
    uint8_t master[crypto_kdf_KEYBYTES], subkey[32];
    for (size_t i = 0; i < sizeof master; ++i) master[i] = uint8_t(i);
    ASSERT_EQ(sodium_init() >= 0, true);
    ASSERT_EQ(crypto_kdf_derive_from_key(subkey, sizeof subkey, 1, "qvvideo1", master), 0);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, subkey, sizeof subkey);

    MemoryOutput out;
    CheckReport report(out.file());
    check_key_derivation(report);
    const std::vector<std::string> lines = lines_of(out.text());
    ASSERT_EQ(lines.size(), 4u) << out.text();
    EXPECT_EQ(lines[3], std::string("       video subkey (master=0..31): ") + hex);
    EXPECT_EQ(report.failed(), 0);
}

TEST_F(Selftest, RfiSwitchedOnInTheEnvironmentIsExactlyOneMoreFailure) {
    struct Case {
        const char* value;
        bool fails;
    };
    const Case kCases[] = {{"on", true}, {"YES", true}, {"1", true},
                           {"2", false}, {"", false},   {"off", false}};
    for (const Case& c : kCases) {
        ScopedVariable rfi("QV_MEDIA_RFI", c.value);
        MemoryOutput out;
        CheckReport report(out.file());
        check_reference_invalidation(report, open_video_encoder);
        EXPECT_EQ(report.failed(), c.fails ? 1 : 0) << c.value << "\n" << out.text();
        const std::string fail_line = "  FAIL  QV_MEDIA_RFI unset keeps RFI off\n";
        EXPECT_EQ(out.text().find(fail_line) != std::string::npos, c.fails) << c.value << "\n" << out.text();
        if (c.fails) {
            EXPECT_NE(out.text().find(fail_line + "        - QV_MEDIA_RFI=\"" + c.value + "\""),
                      std::string::npos)
                << out.text();
        }
    }

    // The whole run: that line turns to FAIL with its reason under it, the rest is unchanged.
    ScopedVariable rfi("QV_MEDIA_RFI", "on");
    const Report run = run_with({});
    EXPECT_EQ(run.result, 1);
    std::string expected = golden_report();
    const std::string pass_line = "  PASS  QV_MEDIA_RFI unset keeps RFI off\n";
    expected.replace(
        expected.find(pass_line), pass_line.size(),
        "  FAIL  QV_MEDIA_RFI unset keeps RFI off\n"
        "        - QV_MEDIA_RFI=\"on\" in this environment switches RFI on; run the self-test without "
        "it\n");
    expected.replace(expected.find("65 passed, 0 failed\nSELFTEST PASS"), 33,
                     "64 passed, 1 failed\nSELFTEST FAIL");
    EXPECT_EQ(run.text, expected);
}

TEST_F(Selftest, Group5IsTheSameWhateverQvAudioParityHoldsAndPutsItBack) {
    std::string reference;
    {
        MemoryOutput out;
        CheckReport report(out.file());
        check_audio_parity(report);
        reference = out.text();
        EXPECT_EQ(report.failed(), 0) << reference;
    }
    EXPECT_EQ(std::getenv("QV_AUDIO_PARITY"), nullptr) << "an unset variable stays unset";
    for (const char* value : {"1", "0", "on", ""}) {
        ScopedVariable parity("QV_AUDIO_PARITY", value);
        MemoryOutput out;
        CheckReport report(out.file());
        check_audio_parity(report);
        EXPECT_EQ(out.text(), reference) << value;
        const char* after = std::getenv("QV_AUDIO_PARITY");
        ASSERT_NE(after, nullptr) << value;
        EXPECT_STREQ(after, value);
    }
}

TEST_F(Selftest, Group5BuildsTheGoldenRepairSymbolsAndRecoversTheLostFrames) {
    std::string error;
    const std::vector<test::ParityVector> vectors = test::load_parity_vectors(error);
    ASSERT_FALSE(vectors.empty()) << error;
    const test::ParityVector& golden = vectors.front();
    ASSERT_EQ(golden.lengths, "180,240,210,200") << "the first vector is the self-test's block";

    MemoryOutput out;
    CheckReport report(out.file());
    ParityTrace trace;
    check_audio_parity(report, &trace);
    EXPECT_NE(out.text().find("  PASS  2+2 block recovers\n"), std::string::npos) << out.text();
    for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(trace.frames[k], golden.data[k]) << "frame " << k;
    for (unsigned r = 0; r < 2; ++r) EXPECT_EQ(trace.repair_symbols[r], golden.repair[r]) << "repair " << r;
    ASSERT_EQ(trace.recovered.size(), 4u);
    EXPECT_EQ(trace.recovered[2], golden.data[2]);
    EXPECT_EQ(trace.recovered[3], golden.data[3]);
}

TEST_F(Selftest, AnEncoderThatCannotOpenEndsGroup4AndFailsGroup6sProbe) {
    std::vector<EncoderSettings> asked;
    SelftestHooks hooks;
    hooks.open_encoder = [&](VideoEncoder&, const EncoderSettings& s) {
        asked.push_back(s);
        return false;
    };
    const Report run = run_with(hooks);
    EXPECT_EQ(run.result, 1);
    const std::vector<std::string> lines = lines_of(run.text);
    const std::vector<std::string> group4 = {
        "[4] synthetic capture → H.264 encode → packetize",
        "  PASS  synthetic capture init",
        "  FAIL  software H.264 encoder init (libx264)",
        "        - FFmpeg could not open libx264; run with -v to see why on stderr",
    };
    EXPECT_EQ(group_lines(lines, "[4]"), group4);
    const std::vector<std::string> group6 = group_lines(lines, "[6]");
    EXPECT_NE(
        std::find(group6.begin(), group6.end(), "  FAIL  software encoder init for the RFI capability probe"),
        group6.end())
        << run.text;
    EXPECT_EQ(run.text.find("encoder: "), std::string::npos);
    EXPECT_NE(run.text.find("\n===========================\n59 passed, 2 failed\nSELFTEST FAIL\n"),
              std::string::npos)
        << run.text;

    // H.264 through libx264 at 640x360 30 fps 2000 kbit/s, then the probe at 320x180 1000 kbit/s.
    ASSERT_EQ(asked.size(), 2u);
    const EncoderSettings want[] = {{0, 3, 640, 360, 30, 2000}, {0, 3, 320, 180, 30, 1000}};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(asked[i].codec, want[i].codec) << i;
        EXPECT_EQ(asked[i].backend, want[i].backend) << i;
        EXPECT_EQ(asked[i].width, want[i].width) << i;
        EXPECT_EQ(asked[i].height, want[i].height) << i;
        EXPECT_EQ(asked[i].fps, want[i].fps) << i;
        EXPECT_EQ(asked[i].bitrate_kbps, want[i].bitrate_kbps) << i;
    }
}

// Opens a sealed media payload without looking at its tag: the keystream alone (ChaCha20 from
// block 1, as the AEAD encrypts), so a tampered packet opens as if it were whole.
bool open_ignoring_the_tag(const uint8_t* key, const PacketHeader& header, const uint8_t* sealed,
                           size_t length, uint8_t* out, size_t& out_length) {
    if (length < kAeadTagSize) return false;
    uint8_t nonce[kNonceSize];
    Encryption::build_nonce(header, nonce);
    out_length = length - kAeadTagSize;
    return crypto_stream_chacha20_ietf_xor_ic(out, sealed, out_length, nonce, 1, key) == 0;
}

std::vector<std::string> failed_checks(const std::string& report) {
    std::vector<std::string> fails;
    for (const std::string& line : lines_of(report))
        if (line.rfind("  FAIL  ", 0) == 0) fails.push_back(line.substr(8));
    return fails;
}

// Each group holds its component to what the wire format needs: a component broken the way
// a real fault would break it makes the group print that check's FAIL, and the run fail.
TEST_F(Selftest, ABrokenComponentFailsItsCheckAndTheRun) {
    struct Case {
        const char* name;
        std::function<void(SelftestComponents&)> break_component;
        std::vector<std::string> fails;
    };
    const Case kCases[] = {
        {"[1] a packetizer that flips a payload byte",
         [](SelftestComponents& c) {
             c.media.packetize = [](const FrameRef& frame, uint32_t stream,
                                    std::vector<OutgoingPacket>& out) {
                 packetize_as_the_agent(frame, stream, out);
                 for (OutgoingPacket& p : out)
                     if (p.header.index == 2 && p.header.index < p.header.count) p.payload[100] ^= 0x40;
             };
         },
         {"reassembled bitstream identical to source"}},
        {"[1] a packetizer that leaves out the repair packets",
         [](SelftestComponents& c) {
             c.media.packetize = [](const FrameRef& frame, uint32_t stream,
                                    std::vector<OutgoingPacket>& out) {
                 packetize_as_the_agent(frame, stream, out);
                 std::erase_if(out, [](const OutgoingPacket& p) { return p.header.index >= p.header.count; });
             };
         },
         {"repair symbol per parity group", "repair symbols carry the grouped-scheme flag"}},
        {"[1] sealing that tampers with the tag",
         [](SelftestComponents& c) {
             c.media.seal = [](const Encryption& e, const PacketHeader& h, const uint8_t* plain,
                               size_t length, uint8_t* out, size_t& out_length) {
                 const bool sealed = seal_as_the_agent(e, h, plain, length, out, out_length);
                 if (sealed) out[out_length - 1] ^= 0x01;
                 return sealed;
             };
         },
         {"every packet encrypted + authenticated + decrypted", "reassembled bitstream identical to source",
          "tampered tag rejected by Poly1305", "wrong key rejected"}},
        {"[1] opening that does not check the tag",
         [](SelftestComponents& c) { c.media.open = open_ignoring_the_tag; },
         {"tampered tag rejected by Poly1305"}},
        {"[1] opening that keeps the first key it was given",
         [](SelftestComponents& c) {
             auto first_key = std::make_shared<std::vector<uint8_t>>();
             c.media.open = [first_key](const uint8_t* key, const PacketHeader& h, const uint8_t* sealed,
                                        size_t length, uint8_t* out, size_t& out_length) {
                 if (first_key->empty()) first_key->assign(key, key + kMediaKeySize);
                 return decrypt_packet_with_key(first_key->data(), h, sealed, length, out, out_length);
             };
         },
         {"wrong key rejected"}},
        {"[3] the launcher sealing input under a wrong key",
         [](SelftestComponents& c) {
             c.input.seal = [](const InputPacket& p, const uint8_t* key, const uint8_t* nonce, uint8_t* out) {
                 uint8_t wrong[kInputKeySize];
                 std::memcpy(wrong, key, sizeof wrong);
                 wrong[7] ^= 0x80;
                 return seal_input_as_the_launcher(p, wrong, nonce, out);
             };
         },
         {"input encrypts to 28+16B"}},
        {"[3] the agent opening input under a wrong key",
         [](SelftestComponents& c) {
             c.input.open = [](const uint8_t* datagram, size_t length, const uint8_t* key, InputPacket& out) {
                 uint8_t wrong[kInputKeySize];
                 std::memcpy(wrong, key, sizeof wrong);
                 wrong[0] ^= 0x01;
                 return open_input_datagram(datagram, length, wrong, out);
             };
         },
         {"input decrypts", "decoded fields survive roundtrip"}},
        {"[3] opening that swaps the sequence number's bytes",
         [](SelftestComponents& c) {
             c.input.open = [](const uint8_t* datagram, size_t length, const uint8_t* key, InputPacket& out) {
                 const bool opened = open_input_datagram(datagram, length, key, out);
                 out.seq = uint16_t(out.seq << 8 | out.seq >> 8);
                 return opened;
             };
         },
         {"decoded fields survive roundtrip"}},
        {"[5] a parity decoder that rebuilds a wrong byte",
         [](SelftestComponents& c) {
             c.recover_block = [](const audioparity::BlockDecoder& d,
                                  std::vector<std::vector<uint8_t>>& packets) {
                 const bool rebuilt = recover_as_the_launcher(d, packets);
                 if (rebuilt) packets[3][17] ^= 0x04;
                 return rebuilt;
             };
         },
         {"recovered frames are byte-identical, orig_len honoured"}},
        {"[5] a parity decoder that ignores orig_len",
         [](SelftestComponents& c) {
             c.recover_block = [](const audioparity::BlockDecoder& d,
                                  std::vector<std::vector<uint8_t>>& packets) {
                 const bool rebuilt = recover_as_the_launcher(d, packets);
                 if (rebuilt) packets[2].resize(240, 0);  // zero-padded to shard_len
                 return rebuilt;
             };
         },
         {"recovered frames are byte-identical, orig_len honoured"}},
        {"[5] a parity decoder that cannot rebuild",
         [](SelftestComponents& c) {
             c.recover_block = [](const audioparity::BlockDecoder&, std::vector<std::vector<uint8_t>>&) {
                 return false;
             };
         },
         {"2+2 block recovers", "recovered frames are byte-identical, orig_len honoured"}},
        {"[7] an Opus encoder opened at half the bitrate",
         [](SelftestComponents& c) {
             c.open_audio = [](AudioEncoder& e, int rate, int channels, int bitrate) {
                 return open_audio_encoder(e, rate, channels, bitrate / 2);
             };
         },
         {"every packet is 80 bytes (CBR at 128 kbit/s, 5 ms)"}},
        {"[7] an Opus encoder that cannot open",
         [](SelftestComponents& c) {
             c.open_audio = [](AudioEncoder& e, int, int channels, int bitrate) {
                 return open_audio_encoder(e, 44100, channels, bitrate);
             };
         },
         {"Opus encoder initialises at 48 kHz stereo 128 kbit/s"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SelftestHooks hooks;
        c.break_component(hooks.components);
        const Report run = run_with(hooks);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(failed_checks(run.text), c.fails) << run.text;
        const std::vector<std::string> lines = lines_of(run.text);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "SELFTEST FAIL");
        const std::string& footer = lines[lines.size() - 2];
        const std::string counted = ", " + std::to_string(c.fails.size()) + " failed";
        EXPECT_TRUE(footer.size() > counted.size() &&
                    footer.compare(footer.size() - counted.size(), counted.size(), counted) == 0)
            << footer;
    }
}

// Scripts read the report line by line: failure details must not look like verdicts.
TEST_F(Selftest, EveryLineOfAFailingReportHasItsKnownShape) {
    ScopedVariable rfi("QV_MEDIA_RFI", "on");
    SelftestHooks hooks;
    hooks.open_encoder = [](VideoEncoder&, const EncoderSettings&) { return false; };
    const Report run = run_with(hooks);
    static const std::regex kShapes(
        R"(quovia-agent self-test|={27}|\[[1-7]\] .+|  (PASS|FAIL)  \S.*|       (video subkey \(master=0\.\.31\)|encoder): .+|        - \S.*|\d+ passed, \d+ failed|SELFTEST (PASS|FAIL))");
    int verdicts = 0, fails = 0;
    for (const std::string& line : lines_of(run.text)) {
        EXPECT_TRUE(std::regex_match(line, kShapes)) << "'" << line << "'";
        verdicts += line.rfind("  PASS  ", 0) == 0 || line.rfind("  FAIL  ", 0) == 0;
        fails += line.rfind("  FAIL  ", 0) == 0;
    }
    EXPECT_EQ(fails, 3);
    EXPECT_NE(run.text.find(std::to_string(verdicts - fails) + " passed, 3 failed\n"), std::string::npos)
        << run.text;
}

TEST_F(Selftest, ASodiumThatCannotStartPrintsOnlyItsFailure) {
    int encoders = 0;
    SelftestHooks hooks;
    hooks.start_sodium = [] { return -1; };
    hooks.open_encoder = [&](VideoEncoder& e, const EncoderSettings& s) { return ++encoders, e.init(s); };
    const Report run = run_with(hooks);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.text, "quovia-agent self-test\n===========================\n  FAIL  libsodium init\n");
    EXPECT_EQ(encoders, 0);
}

}  // namespace
}  // namespace qv
