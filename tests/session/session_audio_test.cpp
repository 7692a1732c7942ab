// The session driver's audio steps: the key rule, a pipeline that cannot start, the restart
// after a reconnect. (A handshake always hands out 32-byte keys, so a 16-byte key only reaches
// these steps directly.)
#include "session/session_audio.h"

#include <gtest/gtest.h>

#include "audio/audio_stream.h"
#include "net/udp_sender.h"
#include "tests/audio/audio_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

class SessionAudioTest : public testing::Test {
protected:
    void SetUp() override {
        test::write_script(bin_.file("pactl"), "printf 'qvtest\\n'");
        ASSERT_TRUE(sender_.open("127.0.0.1", test::free_udp_port(), 0));
    }
    test::TempDir bin_;
    test::ScopedPath path_{bin_.path()};
    test::RecordingRunner runner_;
    UdpSender sender_;
    AudioStream stream_{&runner_};
};

TEST_F(SessionAudioTest, OnlyA32ByteKeyStartsTheStream) {
    struct Case {
        size_t key_length;
        bool started;
        const char* warning;
    } const kCases[] = {
        {16, false, "Session: audio key missing or 16 bytes (want 32) — audio disabled"},
        {0, false, "Session: audio key missing or 0 bytes (want 32) — audio disabled"},
        {33, false, "Session: audio key missing or 33 bytes (want 32) — audio disabled"},
        {32, true, nullptr},
    };
    for (const auto& c : kCases) {
        test::LogCapture log;
        EXPECT_EQ(start_session_audio(stream_, sender_, std::vector<uint8_t>(c.key_length, 7)), c.started)
            << c.key_length;
        EXPECT_EQ(stream_.running(), c.started);
        if (c.warning) {
            EXPECT_EQ(log.count(c.warning), 1) << log.text();
            EXPECT_EQ(log.count("AudioStream:"), 0) << "the stream is not even asked";
        } else {
            EXPECT_EQ(log.count("AudioStream: started"), 1) << log.text();
        }
        stream_.stop();
    }
}

TEST_F(SessionAudioTest, APipelineThatCannotStartLeavesTheSessionVideoOnly) {
    test::LogCapture log;
    runner_.fail_with("fork");
    EXPECT_FALSE(start_session_audio(stream_, sender_, std::vector<uint8_t>(32, 7)));
    EXPECT_EQ(log.count("Session: audio pipeline failed to start — continuing video-only"), 1) << log.text();
    sender_.close();
    log.clear();
    EXPECT_FALSE(start_session_audio(stream_, sender_, std::vector<uint8_t>(32, 7)));
    EXPECT_EQ(log.text(), "") << "a closed sender was already reported by its open";
}

TEST_F(SessionAudioTest, ReconnectRestartsUnderTheNewKeyOrStaysQuiet) {
    ASSERT_TRUE(start_session_audio(stream_, sender_, std::vector<uint8_t>(32, 1)));
    struct Case {
        const char* name;
        bool audio_on;
        size_t key_length;
        bool running;
    } const kCases[] = {
        {"new 32-byte key", true, 32, true},
        {"audio off", false, 32, false},
        {"short key", true, 16, false},
    };
    for (const auto& c : kCases) {
        test::LogCapture log;
        const int starts = runner_.starts();
        restart_session_audio(stream_, sender_, std::vector<uint8_t>(c.key_length, 2), c.audio_on);
        EXPECT_EQ(stream_.running(), c.running) << c.name;
        EXPECT_EQ(runner_.starts(), starts + (c.running ? 1 : 0)) << c.name;
        EXPECT_EQ(log.count("Session:"), 0) << c.name << ": " << log.text();
        ASSERT_TRUE(start_session_audio(stream_, sender_, std::vector<uint8_t>(32, 1)));
    }
}

}  // namespace
}  // namespace qv
