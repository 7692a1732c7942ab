// The doctor's encoder check with this machine's FFmpeg: the ladder rung by rung, a short speed
// run through libx264, and the choice of what holds when 1080p60 does not.
#include "doctor/encoder_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>

#include "core/clock.h"
#include "encode/video_encoder.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv::doctor {
namespace {

using State = EncoderRung::State;

// FFmpeg's AVERROR_EXTERNAL ("Generic error in an external library"), spelt out so that the
// test needs no FFmpeg header: FFERRTAG('E','X','T',' ').
constexpr int kExternalLibraryError =
    -int(uint32_t('E') | (uint32_t('X') << 8) | (uint32_t('T') << 16) | (uint32_t(' ') << 24));

std::string size_rate_of(const StreamSize& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height) + "@" + std::to_string(s.fps);
}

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
         EncoderBackend::Software,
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
    none.rungs = {{"libx264", EncoderBackend::Software, State::Failed, {}}};
    EXPECT_FALSE(check_encoder_speed(setup, none).ran);

    // The size and rate this PC offers, not always 1080p60.
    setup.offered = {640, 360, 30};
    const EncoderSpeedFinding small = check_encoder_speed(setup, check_encoder_ladder(setup));
    ASSERT_TRUE(small.ran);
    EXPECT_EQ(size_rate_of(small.tested), "640x360@30");
    EXPECT_EQ(size_rate_of(small.smallest), "640x360@30") << "nothing smaller is tried";
    EXPECT_LT(small.ms_per_frame, f.ms_per_frame) << "a ninth of the pixels";
}

// The speed is measured as the session would encode: with the owner's --rate-control, whose CPU
// differs by a third.
TEST(DoctorEncoders, TheSpeedRunUsesTheSessionsRateControl) {
    test::TempDir dir;
    struct Case {
        SoftwareRateControl rate_control;
        const char* log_says;
    };
    const Case kCases[] = {
        {SoftwareRateControl::FrameQp, "a QP per picture from the frame-size controller"},
        {SoftwareRateControl::Vbv, "x264's VBV rate control"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.log_says);
        EncoderCheckSetup setup;
        setup.nvidia_device = dir.file("none");
        setup.render_node = dir.file("none");
        setup.offered = {640, 360, 30};
        setup.speed_seconds = 0.1;
        setup.fallback_seconds = 0.1;
        setup.rate_control = c.rate_control;
        const EncoderLadderFinding ladder = check_encoder_ladder(setup);
        if (!ladder.chosen()) GTEST_SKIP() << "no encoder opens here";
        test::LogCapture log;
        ASSERT_TRUE(check_encoder_speed(setup, ladder).ran);
        EXPECT_GE(log.count(c.log_says), 1) << log.text();
    }
}

// An encoder that opens and then refuses its pictures, as a broken hardware driver does: the
// rung is no rung a session can stand on, and the speed is not measured through it.
TEST(DoctorEncoders, ARungThatOpensButCannotEncodeIsNotChosen) {
    test::TempDir dir;
    const std::string render_node = dir.file("renderD128");
    std::ofstream(render_node) << "";
    struct Case {
        const char* name;
        std::vector<EncoderLadderEntry> ladder;
        std::function<int(const EncoderSeams::Picture&)> fault;
        std::vector<State> states;
        Verdict verdict;
        bool speed_ran;
    } const kCases[] = {
        // The GPU rung opens and fails its first picture; the software rung below takes over.
        {"a GPU rung that fails its pictures",
         {{"libx264", EncoderBackend::Vaapi}, {"libx264", EncoderBackend::Software}},
         [](const EncoderSeams::Picture& p) { return p.rung == 0 ? kExternalLibraryError : 0; },
         {State::EncodeFailed, State::Opened},
         Verdict::Warn,
         true},
        {"a GPU rung that fails its third picture",
         {{"libx264", EncoderBackend::Vaapi}, {"libx264", EncoderBackend::Software}},
         [](const EncoderSeams::Picture& p) {
             return p.rung == 0 && p.number == 2 ? kExternalLibraryError : 0;
         },
         {State::EncodeFailed, State::Opened},
         Verdict::Warn,
         true},
        {"the only rung fails its pictures",
         {{"libx264", EncoderBackend::Software}},
         [](const EncoderSeams::Picture&) { return kExternalLibraryError; },
         {State::EncodeFailed},
         Verdict::Fail,
         false},
        {"nothing fails",
         {{"libx264", EncoderBackend::Vaapi}, {"libx264", EncoderBackend::Software}},
         nullptr,
         {State::Opened, State::Opened},
         Verdict::Ok,
         true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EncoderCheckSetup setup;
        setup.nvidia_device = dir.file("none");
        setup.render_node = render_node;
        setup.offered = {320, 240, 30};
        setup.speed_seconds = 0.1;
        setup.fallback_seconds = 0.05;
        setup.seams.ladder = c.ladder;
        setup.seams.picture_fault = c.fault;
        const EncoderLadderFinding f = check_encoder_ladder(setup);
        std::vector<State> states;
        for (const EncoderRung& r : f.rungs) states.push_back(r.state);
        if (states.back() != State::Opened && !c.fault) GTEST_SKIP() << "libx264 does not open here";
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(f.verdict(), c.verdict);
        if (states[0] == State::EncodeFailed) {
            EXPECT_EQ(f.rungs[0].failure.detail, "Generic error in an external library");
        }
        const EncoderSpeedFinding speed = check_encoder_speed(setup, f);
        EXPECT_EQ(speed.ran, c.speed_ran);
        if (c.speed_ran) {
            EXPECT_EQ(speed.encoder, "libx264");
        }
    }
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
        const auto got = fallback_that_holds({1920, 1080, 60}, c.ms_1080, [&](const StreamSize& s) {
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
    EXPECT_EQ(size_rate_of(smallest_fallback({1920, 1080, 60})), "1280x720@30");

    // Other offers: the offered size at lower rates, and the standard sizes below it only.
    struct Offer {
        const char* name;
        StreamSize offered;
        double ms_offered;
        std::map<uint32_t, double> ms_by_height;
        const char* best;                // "" when nothing holds
        const char* smallest;            // what "not even ... holds" names
        std::vector<uint32_t> measured;  // heights, in the order they were measured
    } const kOffers[] = {
        {"1440p60: 1080p60 holds",
         {2560, 1440, 60},
         25,
         {{1080, 14}, {900, 10}, {720, 7}},
         "1920x1080@60",
         "1280x720@30",
         {1080}},
        {"1080p120: 1080p60 before 720p60",
         {1920, 1080, 120},
         12,
         {{900, 9}, {720, 7.6}},
         "1920x1080@60",
         "1280x720@30",
         {900, 720}},
        {"1080p120: 720p120",
         {1920, 1080, 120},
         12,
         {{900, 9}, {720, 7}},
         "1280x720@120",
         "1280x720@30",
         {900, 720}},
        {"720p30: nothing smaller to try", {1280, 720, 30}, 40, {}, "", "1280x720@30", {}},
        {"a narrow size of its own", {1366, 768, 60}, 20, {{720, 14}}, "1280x720@60", "1280x720@30", {720}},
    };
    for (const auto& c : kOffers) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> measured;
        const auto got = fallback_that_holds(c.offered, c.ms_offered, [&](const StreamSize& s) {
            measured.push_back(s.height);
            return c.ms_by_height.at(s.height);
        });
        EXPECT_EQ(got ? size_rate_of(got->size) : std::string(), c.best);
        EXPECT_EQ(size_rate_of(smallest_fallback(c.offered)), c.smallest);
        EXPECT_EQ(measured, c.measured);
    }

    // 90% of the frame time: 15 ms holds 60 fps, 15.1 does not.
    EXPECT_TRUE(holds_rate(15.0, 60));
    EXPECT_FALSE(holds_rate(15.1, 60));
    EXPECT_FALSE(holds_rate(1.0, 0));
}

}  // namespace
}  // namespace qv::doctor
