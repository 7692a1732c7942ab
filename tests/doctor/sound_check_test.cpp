// The doctor's sound check against a private PulseAudio with a null sink: sound, a muted sink,
// no server, no pactl, and sound switched off.
#include "doctor/sound_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "core/clock.h"
#include "tests/audio/pulse_server.h"
#include "tests/capture/portal_peers.h"
#include "tests/support/test_env.h"

namespace qv::doctor {
namespace {

using O = SoundFinding::Outcome;

class DoctorSound : public testing::Test {
protected:
    void SetUp() override {
        if (!pulse_.start()) GTEST_SKIP() << pulse_.error();
        env_.emplace(pulse_.server());
        // pactl and parec are our children: they look for the cookie in this HOME, not the user's.
        for (const std::string& entry : pulse_.client_env())
            if (entry.rfind("HOME=", 0) == 0) home_.emplace("HOME", entry.substr(5).c_str());
    }
    test::PulseServer pulse_;
    std::optional<test::ScopedPulseEnv> env_;
    std::optional<test::ScopedEnv> home_;
};

TEST_F(DoctorSound, TheDefaultSinksMonitorDeliversThenAMutedSinkIsAWarning) {
    SoundCheckSetup setup;
    setup.audio = true;
    // The null sink's first bytes take about 2 s on a quiet machine; a busy one gets room.
    setup.parec_timeout_ms = int(test::scheduling_slack(std::chrono::milliseconds(10'000)).count());
    const int64_t asked_at = monotonic_ms();
    const SoundFinding f = check_sound(setup);
    const int64_t took_ms = monotonic_ms() - asked_at;
    EXPECT_EQ(f.outcome, O::Delivering) << f.detail;
    EXPECT_EQ(f.sink, test::PulseServer::kSink);
    EXPECT_EQ(f.monitor, std::string(test::PulseServer::kSink) + ".monitor");
    EXPECT_FALSE(f.muted);
    EXPECT_GE(f.first_bytes_ms, 0);
    EXPECT_LE(f.first_bytes_ms, took_ms) << "the first bytes came during the check";
    EXPECT_EQ(f.verdict(), Verdict::Ok);

    ASSERT_TRUE(pulse_.pactl({"set-sink-mute", test::PulseServer::kSink, "1"}));
    const SoundFinding muted = check_sound(setup);
    EXPECT_EQ(muted.outcome, O::Muted);
    EXPECT_TRUE(muted.muted);
    EXPECT_EQ(muted.verdict(), Verdict::Warn);
}

TEST_F(DoctorSound, WithoutAudioNothingIsAsked) {
    test::ScopedEnv path("PATH", "/nonexistent");  // not even pactl could run
    const SoundFinding f = check_sound({});
    EXPECT_EQ(f.outcome, O::Off);
    EXPECT_EQ(f.verdict(), Verdict::Ok);
}

TEST(DoctorSoundAlone, NoServerAndNoPactl) {
    test::TempDir dir;
    test::ScopedPulseEnv nowhere("unix:" + dir.file("no-such-socket"));
    test::ScopedEnv home("HOME", dir.path().c_str());
    SoundCheckSetup setup;
    setup.audio = true;
    const SoundFinding none = check_sound(setup);
    if (none.outcome == O::NoPactl) GTEST_SKIP() << "pactl is not installed";
    EXPECT_EQ(none.outcome, O::NoServer);
    EXPECT_NE(none.detail.find("Connection"), std::string::npos) << none.detail;
    EXPECT_EQ(none.verdict(), Verdict::Fail);

    test::ScopedEnv path("PATH", dir.path().c_str());
    EXPECT_EQ(check_sound(setup).outcome, O::NoPactl);
}

}  // namespace
}  // namespace qv::doctor
