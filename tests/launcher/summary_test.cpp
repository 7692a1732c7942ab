#include "tools/launcher/summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::launcher {
namespace {

TEST(Summary, NearestRankPercentile) {
    struct Case {
        std::vector<double> samples;
        double p;
        double out;
    };
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
    const Case kCases[] = {
        {{}, 50, 0},       {{7}, 50, 7},        {{7}, 99, 7},          {{3, 1, 2}, 50, 2},
        {{3, 1, 2}, 0, 1}, {{3, 1, 2}, 100, 3}, {{1, 2, 3, 4}, 50, 2}, {{1, 2, 3, 4}, 51, 3},
        {hundred, 50, 50}, {hundred, 95, 95},   {hundred, 99, 99},     {hundred, 99.5, 100},
        {{5, 1}, 150, 5},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(percentile(c.samples, c.p), c.out) << c.samples.size() << " @" << c.p;
}

TEST(Summary, RatesAndLoss) {
    EXPECT_DOUBLE_EQ(bitrate_kbps(125'000, 1'000'000), 1000.0);
    EXPECT_DOUBLE_EQ(bitrate_kbps(1'000, 500'000), 16.0);
    EXPECT_EQ(bitrate_kbps(1'000, 0), 0);
    EXPECT_EQ(bitrate_kbps(1'000, -5), 0);
    EXPECT_EQ(loss_percent(0, 0), 0);
    EXPECT_DOUBLE_EQ(loss_percent(99, 1), 1.0);
    EXPECT_DOUBLE_EQ(loss_percent(0, 4), 100.0);
}

TEST(Summary, JsonLineCarriesTheFigures) {
    LauncherSummary s;
    s.auth_result = "ok";
    s.frames_decoded = 30;
    s.key_frames = 3;
    s.first_frame_key = true;
    s.packets_received = 120;
    s.packets_repaired = 2;
    s.packets_lost = 1;
    s.frames_incomplete = 1;
    s.bytes = 123456;
    s.bitrate_kbps = 987.6543;
    s.width = 320;
    s.height = 240;
    s.latency_ms = {4, 1, 3, 2};
    s.reconnects = 1;
    s.keyframes_after_reconnect = 1;
    s.end_how = "duration";
    s.video_key_fingerprint = "1111111111111111";
    s.input_key_fingerprint = "3333333333333333";
    s.end_session_sent = true;
    const std::string line = summary_json(s);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["frames_decoded"], 30);
    EXPECT_EQ(j["key_frames"], 3);
    EXPECT_EQ(j["first_frame_key"], true);
    EXPECT_EQ(j["packets_received"], 120);
    EXPECT_EQ(j["packets_repaired"], 2);
    EXPECT_EQ(j["packets_lost"], 1);
    EXPECT_EQ(j["frames_incomplete"], 1);
    EXPECT_EQ(j["bytes"], 123456);
    EXPECT_DOUBLE_EQ(j["bitrate_kbps"].get<double>(), 987.654);
    EXPECT_EQ(j["width"], 320);
    EXPECT_EQ(j["height"], 240);
    EXPECT_EQ(j["latency_ms"]["p50"], 2.0);
    EXPECT_EQ(j["latency_ms"]["p95"], 4.0);
    EXPECT_EQ(j["latency_ms"]["p99"], 4.0);
    EXPECT_EQ(j["latency_ms"]["samples"], 4);
    EXPECT_EQ(j["reconnects"], 1);
    EXPECT_EQ(j["keyframes_after_reconnect"], 1);
    EXPECT_EQ(j["auth"]["result"], "ok");
    EXPECT_EQ(j["keys"],
              nlohmann::json::parse(R"({"audio":"","input":"3333333333333333","video":"1111111111111111"})"));
    EXPECT_EQ(j["session_end"]["how"], "duration");
    EXPECT_EQ(j["session_end"]["end_session_sent"], true);
}

}  // namespace
}  // namespace qv::launcher
