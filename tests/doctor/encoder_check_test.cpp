// The doctor's encoder check with this machine's FFmpeg: the ladder rung by rung, a short speed
// run through libx264, and the choice of what holds when 1080p60 does not.
#include "doctor/encoder_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "core/clock.h"
#include "tests/support/test_env.h"

namespace qv::doctor {
namespace {

using State = EncoderRung::State;

TEST(DoctorEncoders, EveryRungOpenedOrWhyNot) {
    test::TempDir dir;
    const std::string fake_nvidia = dir.file("nvidiactl");
    std::ofstream(fake_nvidia) << "";
    struct Case {
        const char* name;
        VideoCodec codec;
        EncoderBackend requested;
        std::string nvidia_device;
        std::vector<State> states;
        Verdict verdict;
    } const kCases[] = {
        {"no GPU",
         VideoCodec::H264,
         EncoderBackend::Auto,
         dir.file("none"),
         {State::NoDevice, State::NoDevice, State::Opened},
         Verdict::Ok},
        // An NVIDIA device node and an NVENC that does not open: the card's work lands on the CPU.
        {"an NVIDIA node without a working NVENC",
         VideoCodec::H264,
         EncoderBackend::Auto,
         fake_nvidia,
         {State::Failed, State::NoDevice, State::Opened},
         Verdict::Warn},
        {"--encoder x264",
         VideoCodec::H264,
         EncoderBackend::X264,
         fake_nvidia,
         {State::NotTried, State::NotTried, State::Opened},
         Verdict::Ok},
        {"--encoder nvenc without a working NVENC",
         VideoCodec::H264,
         EncoderBackend::Nvenc,
         dir.file("none"),
         {State::NoDevice, State::NotTried, State::NotTried},
         Verdict::Fail},
        {"HEVC",
         VideoCodec::HEVC,
         EncoderBackend::Auto,
         dir.file("none"),
         {State::NoDevice, State::NoDevice, State::Opened},
         Verdict::Ok},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The fake node stands for a card whose NVENC does not open; a real driver would open it.
        if (c.nvidia_device == fake_nvidia && std::filesystem::exists("/dev/nvidiactl")) {
            std::cout << "not run here (a real NVIDIA driver is present): " << c.name << "\n";
            continue;
        }
        EncoderCheckSetup setup;
        setup.codec = c.codec;
        setup.requested = c.requested;
        setup.nvidia_device = c.nvidia_device;
        setup.render_node = dir.file("renderD128");
        const EncoderLadderFinding f = check_encoder_ladder(setup);
        ASSERT_EQ(f.rungs.size(), 3u);
        std::vector<State> states;
        for (const EncoderRung& r : f.rungs) states.push_back(r.state);
        if (states.back() != c.states.back() && c.states.back() == State::Opened)
            GTEST_SKIP() << f.rungs.back().name
                         << " does not open in this FFmpeg: " << f.rungs.back().failure.detail;
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(f.verdict(), c.verdict);
        EXPECT_EQ(f.rungs[1].failure.detail, c.states[1] == State::NoDevice ? setup.render_node : "");
        if (c.states[0] == State::Failed) {
            EXPECT_NE(f.rungs[0].failure.kind, EncoderOpenFailure::Kind::None);
        }
        EXPECT_EQ(f.codec, c.codec == VideoCodec::HEVC ? "hevc" : "h264");
        EXPECT_EQ(f.rungs[2].name, c.codec == VideoCodec::HEVC ? "libx265" : "libx264");
    }
}

// Real moving pictures through libx264: the figures are this machine's; their consistency is not.
TEST(DoctorEncoders, TheSpeedRunEncodesThroughTheChosenRung) {
    test::TempDir dir;
    EncoderCheckSetup setup;
    setup.nvidia_device = dir.file("none");
    setup.render_node = dir.file("none");
    setup.speed_seconds = 0.3;
    setup.fallback_seconds = 0.1;
    const EncoderLadderFinding ladder = check_encoder_ladder(setup);
    if (!ladder.chosen()) GTEST_SKIP() << "no encoder opens here";
    const int64_t asked_at = monotonic_ms();
    const EncoderSpeedFinding f = check_encoder_speed(setup, ladder);
    const double took_s = double(monotonic_ms() - asked_at) / 1000.0;
    ASSERT_TRUE(f.ran);
    EXPECT_EQ(f.encoder, "libx264");
    EXPECT_EQ(f.tested.width, 1920u);
    EXPECT_EQ(f.tested.height, 1080u);
    EXPECT_EQ(f.tested.fps, 60u);
    EXPECT_GE(f.frames, 1u);
    // At least the asked time, and no more than the call took.
    EXPECT_GE(f.seconds, 0.3);
    EXPECT_LE(f.seconds, took_s + 0.002);
    EXPECT_LE(f.ms_per_frame * double(f.frames), took_s * 1000.0 + 2.0);
    if (!f.holds && f.best) {
        EXPECT_TRUE(holds_rate(*f.best_ms_per_frame, f.best->fps));
    }

    EncoderLadderFinding none;
    none.rungs = {{"libx264", EncoderBackend::X264, State::Failed, {}}};
    EXPECT_FALSE(check_encoder_speed(setup, none).ran);
}

TEST(DoctorEncoders, WhatHoldsWhen1080p60DoesNot) {
    struct Case {
        const char* name;
        double ms_1080;
        std::map<uint32_t, double> ms_by_height;  // what each smaller size measures
        std::optional<StreamSize> best;
    } const kCases[] = {
        {"900p holds", 20, {{900, 14}, {720, 9}}, StreamSize{1600, 900, 60}},
        {"only 720p", 30, {{900, 18}, {720, 12}}, StreamSize{1280, 720, 60}},
        {"1080p at 30", 26, {{900, 17}, {720, 16}}, StreamSize{1920, 1080, 30}},
        {"720p at 30", 40, {{900, 31}, {720, 25}}, StreamSize{1280, 720, 30}},
        {"nothing holds", 60, {{900, 45}, {720, 35}}, std::nullopt},
        {"720p could not be measured", 40, {{900, 31}, {720, -1}}, std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::map<uint32_t, int> asked;
        const auto got = fallback_that_holds(c.ms_1080, [&](const StreamSize& s) {
            ++asked[s.height];
            return c.ms_by_height.at(s.height);
        });
        ASSERT_EQ(got.has_value(), c.best.has_value());
        for (const auto& [height, n] : asked) EXPECT_EQ(n, 1) << height << " measured twice";
        if (!got) continue;
        EXPECT_EQ(got->size.width, c.best->width);
        EXPECT_EQ(got->size.height, c.best->height);
        EXPECT_EQ(got->size.fps, c.best->fps);
        EXPECT_TRUE(holds_rate(got->ms_per_frame, got->size.fps));
    }
    // 90% of the frame time: 15 ms holds 60 fps, 15.1 does not.
    EXPECT_TRUE(holds_rate(15.0, 60));
    EXPECT_FALSE(holds_rate(15.1, 60));
    EXPECT_FALSE(holds_rate(1.0, 0));
}

}  // namespace
}  // namespace qv::doctor
