#include "tools/launcher/launcher_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tests/support/test_env.h"

namespace qv::launcher {
namespace {

using qv::test::TempDir;

TEST(LauncherOptions, DefaultsFollowThePortBase) {
    struct Case {
        std::vector<std::string> args;
        uint16_t control, input, agent_video, agent_audio, video, audio;
    };
    const Case kCases[] = {
        {{}, 48001, 48000, 48002, 48003, 47998, 47999},
        {{"--port-base", "50000"}, 50003, 50002, 50004, 50005, 50000, 50001},
        {{"--port-base=50000", "--control-port", "6000", "--audio-port", "0"},
         6000,
         50002,
         50004,
         50005,
         50000,
         0},
        {{"--port-base", "50000", "--video-port", "7000", "--agent-video-port", "7004", "--input-port",
          "7002"},
         50003,
         7002,
         7004,
         50005,
         7000,
         50001},
    };
    for (const auto& c : kCases) {
        LauncherOptions o;
        std::string error;
        ASSERT_TRUE(parse_launcher_args(c.args, o, error)) << error;
        EXPECT_EQ(o.resolved_control_port(), c.control);
        EXPECT_EQ(o.resolved_input_port(), c.input);
        EXPECT_EQ(o.resolved_agent_video_port(), c.agent_video);
        EXPECT_EQ(o.resolved_agent_audio_port(), c.agent_audio);
        EXPECT_EQ(o.resolved_video_port(), c.video);
        EXPECT_EQ(o.resolved_audio_port(), c.audio);
    }
}

TEST(LauncherOptions, ValuesAndTimedActions) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const LauncherOptions&)> check;
        const char* what;
    };
    const Case kCases[] = {
        {{"--codec", "hevc"}, [](auto& o) { return o.codec == 1; }, "codec by name"},
        {{"--codec", "av1"}, [](auto& o) { return o.codec == 2; }, "av1 is 2"},
        {{"--codec", "7"}, [](auto& o) { return o.codec == 7; }, "codec by number"},
        {{"--width", "1280", "--height", "720", "--fps", "30", "--bitrate", "8000", "--caps", "-5"},
         [](auto& o) {
             return o.width == 1280 && o.height == 720 && o.fps == 30 && o.bitrate == 8000 && o.caps == -5;
         },
         "auth values pass through unclamped"},
        {{"--duration", "2.5"},
         [](auto& o) { return o.duration_s == 2.5 && o.resolved_timeout_s() == 42.5; },
         "timeout defaults to duration + media timeout + 30"},
        {{"--duration", "2", "--media-timeout", "1"},
         [](auto& o) { return o.media_timeout_s == 1 && o.resolved_timeout_s() == 33; },
         "media timeout"},
        {{"--duration", "2", "--timeout", "4"},
         [](auto& o) { return o.resolved_timeout_s() == 4; },
         "timeout"},
        {{"--set-bitrate", "5000@1.5", "--set-bitrate", "3000@2"},
         [](auto& o) {
             return o.set_bitrate.size() == 2 && o.set_bitrate[0].value == 5000 &&
                    o.set_bitrate[0].at_s == 1.5 && o.set_bitrate[1].value == 3000 &&
                    o.set_bitrate[1].at_s == 2;
         },
         "set-bitrate list"},
        {{"--send-key", "0x41@1"},
         [](auto& o) {
             return o.send_keys.size() == 1 && o.send_keys[0].vk == 0x41 && o.send_keys[0].scan == 0 &&
                    !o.send_keys[0].extended && o.send_keys[0].at_s == 1;
         },
         "key by virtual-key code"},
        {{"--send-key", "0x26:0x48:e@0.25"},
         [](auto& o) {
             return o.send_keys.size() == 1 && o.send_keys[0].vk == 0x26 && o.send_keys[0].scan == 0x48 &&
                    o.send_keys[0].extended && o.send_keys[0].at_s == 0.25;
         },
         "extended key with scan code"},
        {{"--reconnect-after", "1", "--reconnect-after", "3", "--request-idr-at", "0.5",
          "--request-keyframe-udp-at", "0.7"},
         [](auto& o) {
             return o.reconnect_after_s == std::vector<double>{1, 3} &&
                    o.request_idr_at_s == std::vector<double>{0.5} &&
                    o.request_keyframe_udp_at_s == std::vector<double>{0.7};
         },
         "repeatable times"},
        {{"--request-invalidation-at", "1", "--tcp-stats-interval", "0.5"},
         [](auto& o) {
             return o.request_invalidation_at_s == std::vector<double>{1} && o.tcp_stats_interval_s == 0.5;
         },
         "invalidation requests and TCP statistics"},
        {{"--udp-ip", ""}, [](auto& o) { return o.resolved_udp_ip().empty(); }, "explicit empty udp_ip"},
        {{"--bind", "0.0.0.0"},
         [](auto& o) { return o.resolved_udp_ip().empty(); },
         "wildcard bind reports none"},
        {{},
         [](auto& o) { return o.resolved_udp_ip() == "127.0.0.1"; },
         "udp_ip defaults to the bind address"},
        {{"--end-session", "--ping", "--drop-after", "3", "-v", "-v", "-v"},
         [](auto& o) { return o.end_session && o.ping && o.drop_after_s == 3 && o.verbosity == 2; },
         "flags"},
        {{"--help"}, [](auto& o) { return o.show_help; }, "help"},
        {{"--version"}, [](auto& o) { return o.show_version && !o.show_help; }, "version"},
        {{"--frame-log", "f.log", "--no-decode"},
         [](auto& o) { return o.frame_log_path == "f.log" && !o.decode; },
         "timing runs"},
        {{}, [](auto& o) { return o.decode && o.frame_log_path.empty(); }, "decoding by default"},
    };
    for (const auto& c : kCases) {
        LauncherOptions o;
        std::string error;
        ASSERT_TRUE(parse_launcher_args(c.args, o, error)) << c.what << ": " << error;
        EXPECT_TRUE(c.check(o)) << c.what;
    }
}

TEST(LauncherOptions, RejectsBadArguments) {
    const std::vector<std::vector<std::string>> kCases = {
        {"--bogus"},
        {"--duration"},
        {"--duration", "-1"},
        {"--duration", "abc"},
        {"--duration", "nan"},
        {"--port-base", "0"},
        {"--port-base", "65535"},  // base + 5 must fit
        {"--video-port", "70000"},
        {"--set-bitrate", "5000"},
        {"--set-bitrate", "@1"},
        {"--set-bitrate", "0@1"},
        {"--set-bitrate", "5000@x"},
        {"--send-key", "0x41"},
        {"--send-key", "0x10000@1"},
        {"--send-key", "0x41:0x100@1"},
        {"--send-key", "0x41:0x1e:x@1"},
        {"--codec", "vp9"},
        {"--width", "12px"},
        {"--ping=1"},
        {"--png-frame", "-1"},
        {"--probe-interval", "0"},
    };
    for (const auto& args : kCases) {
        LauncherOptions o;
        std::string error;
        EXPECT_FALSE(parse_launcher_args(args, o, error))
            << args[0] << (args.size() > 1 ? " " + args[1] : "");
        EXPECT_FALSE(error.empty());
    }
}

TEST(LauncherOptions, TokenFromAFile) {
    struct Case {
        std::string content;
        std::string token;
    };
    const Case kCases[] = {
        {"s3cret\n", "s3cret"}, {"s3cret\r\nignored\n", "s3cret"}, {"no newline", "no newline"}, {"", ""}};
    TempDir dir;
    for (const auto& c : kCases) {
        const std::string path = dir.file("token");
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content; }
        LauncherOptions o;
        std::string error;
        ASSERT_TRUE(parse_launcher_args({"--token-file", path}, o, error)) << error;
        EXPECT_EQ(o.token, c.token);
    }
    LauncherOptions o;
    std::string error;
    EXPECT_FALSE(parse_launcher_args({"--token-file", dir.file("missing")}, o, error));
}

TEST(LauncherOptions, UsageNamesEveryOption) {
    const std::string usage = launcher_usage();
    for (const char* name :
         {"--host", "--port-base", "--token", "--codec", "--udp-ip", "--duration", "--dump", "--png",
          "--end-session", "--ping", "--request-idr-at", "--set-bitrate", "--drop-after", "--reconnect-after",
          "--send-key", "--request-keyframe-udp-at", "--stats-interval", "--timeout", "--connect-timeout",
          "--frame-log", "--no-decode"})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace qv::launcher
