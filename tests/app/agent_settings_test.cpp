// The command line split into what each component reads, and the token's copies the process was
// started with wiped where they lie.
#include "app/agent_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/token_copies.h"

namespace qv {
namespace {

const std::string kHash(64, 'c');

ParseOutcome parsed(const std::vector<std::string>& rest) {
    std::vector<std::string> args = {"/opt/qv/quovia-agent"};
    args.insert(args.end(), rest.begin(), rest.end());
    return parse_command_line(args, Options{});
}

// Every option away from its default: a setting a component does not get shows as its default.
TEST(AgentSettings, EachComponentGetsWhatTheCommandLineSaysOfIt) {
    ParseOutcome out = parsed({"--saas-url",
                               "wss://p.example",
                               "--token",
                               "pc-token-4f1a",
                               "--port-base",
                               "41000",
                               "--capture",
                               "x11",
                               "--display",
                               ":3",
                               "--encoder",
                               "vaapi",
                               "--codec",
                               "hevc",
                               "--fps",
                               "30",
                               "--width",
                               "1280",
                               "--height",
                               "720",
                               "--bitrate",
                               "8000",
                               "--reconnect-grace",
                               "5",
                               "--audio",
                               "--audio-parity",
                               "--media-rfi",
                               "--adaptive-bitrate",
                               "--no-input",
                               "--token-sha256",
                               kHash,
                               "--doctor",
                               "--json",
                               "--portal"});
    ASSERT_TRUE(out.run) << out.error;
    const AgentSettings s = settings_from(out.options);

    const SessionSettings& session = s.session;
    EXPECT_EQ(session.port_base, 41000);
    EXPECT_FALSE(session.standalone);
    EXPECT_EQ(session.capture.mode, "x11");
    EXPECT_EQ(session.capture.display, ":3");
    EXPECT_EQ(session.encoder, EncoderBackend::Vaapi);
    EXPECT_TRUE(session.audio.enabled);
    EXPECT_TRUE(session.audio.parity);
    EXPECT_FALSE(session.input);
    EXPECT_TRUE(session.media_rfi);
    EXPECT_TRUE(session.adaptive_bitrate);
    EXPECT_EQ(session.reconnect_grace_s, 5u);

    const PlatformSettings& platform = s.platform;
    EXPECT_EQ(platform.url, "wss://p.example");
    EXPECT_EQ(platform.token.view(), "pc-token-4f1a");
    EXPECT_EQ(platform.max_width, 1280u);
    EXPECT_EQ(platform.max_height, 720u);
    EXPECT_EQ(platform.max_fps, 30u);
    EXPECT_EQ(platform.port_base, 41000);

    EXPECT_EQ(s.standalone_token_sha256, kHash);
    EXPECT_TRUE(s.doctor.json);
    EXPECT_TRUE(s.doctor.open_portal_dialog);
    EXPECT_EQ(s.doctor.codec, VideoCodec::HEVC);
    EXPECT_EQ(s.doctor.bitrate_kbps, 8000u);
    EXPECT_EQ(s.doctor.token_sha256, kHash);

    // The platform's settings hold the token from now on; the parser's value holds it no longer.
    EXPECT_TRUE(out.options.token.empty());
}

TEST(AgentSettings, WithoutOptionsAStandaloneSessionOfTheDefaults) {
    ParseOutcome out = parsed({});
    const AgentSettings s = settings_from(out.options);
    EXPECT_TRUE(s.session.standalone);
    EXPECT_EQ(s.session.port_base, 47998);
    EXPECT_EQ(s.session.capture.mode, "auto");
    EXPECT_EQ(s.session.capture.display, "");
    EXPECT_FALSE(s.session.audio.enabled);
    EXPECT_FALSE(s.session.audio.parity);
    EXPECT_TRUE(s.session.input);
    EXPECT_EQ(s.session.reconnect_grace_s, 60u);
    EXPECT_TRUE(s.platform.url.empty());
    EXPECT_TRUE(s.platform.token.empty());
    EXPECT_EQ(s.platform.max_width, 1920u);
    EXPECT_EQ(s.platform.max_height, 1080u);
    EXPECT_EQ(s.platform.max_fps, 60u);
    EXPECT_FALSE(s.doctor.json);
    EXPECT_EQ(s.doctor.codec, VideoCodec::H264);
}

// argv as the kernel hands it over: each argument a buffer of the process's own.
struct Argv {
    explicit Argv(const std::vector<std::string>& args) {
        for (const std::string& a : args) {
            buffers.emplace_back(a.begin(), a.end());
            buffers.back().push_back('\0');
        }
        for (auto& b : buffers) pointers.push_back(b.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return int(pointers.size() - 1); }
    char** argv() { return pointers.data(); }
    std::vector<std::vector<char>> buffers;
    std::vector<char*> pointers;
};

bool all_zero(const char* p, size_t n) {
    return std::all_of(p, p + n, [](char c) { return c == '\0'; });
}

// Only the values the parser took as the token are wiped; an argument that only looks like one
// (the value of another option) is left alone.
TEST(TokenCopies, TheTokenArgumentsAreWipedWhereTheyLieAndNothingElse) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<size_t> wiped;
    } const kCases[] = {
        {"one token", {"agent", "--no-input", "--token", "pc-token-1", "--fps", "30"}, {3}},
        {"given twice", {"agent", "--token", "first-one", "--token", "second-one"}, {2, 4}},
        {"--token as another option's value", {"agent", "--display", "--token", "--fps", "30"}, {}},
        {"no token", {"agent", "--token-sha256", kHash}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        const ParseOutcome out = parse_command_line(args, Options{});
        ASSERT_TRUE(out.run) << out.error;
        EXPECT_EQ(out.token_arguments, c.wiped);
        Argv argv(c.args);
        wipe_token_arguments(out.token_arguments, argv.argc(), argv.argv(), args);
        for (size_t i = 0; i < c.args.size(); ++i) {
            const bool wiped = std::find(c.wiped.begin(), c.wiped.end(), i) != c.wiped.end();
            SCOPED_TRACE(c.args[i]);
            ASSERT_EQ(args[i].size(), c.args[i].size());
            EXPECT_EQ(all_zero(argv.buffers[i].data(), c.args[i].size()), wiped);
            EXPECT_EQ(all_zero(args[i].data(), args[i].size()), wiped);
            if (!wiped) {
                EXPECT_EQ(args[i], c.args[i]);
            }
        }
    }
}

// The environment entry a service passed: its bytes wiped where they lie (what
// /proc/<pid>/environ shows), and the variable gone for the children the agent starts.
TEST(TokenCopies, TheTokenVariableIsWipedAndGone) {
    char entry[] = "QV_TOKEN=pc-token-from-the-service";
    const size_t value_at = std::strlen("QV_TOKEN=");
    ASSERT_EQ(putenv(entry), 0);
    ASSERT_STREQ(getenv("QV_TOKEN"), "pc-token-from-the-service");
    setenv("QV_TOKEN_SHA256_NOT_IT", "kept", 1);
    wipe_token_in_environment();
    EXPECT_EQ(getenv("QV_TOKEN"), nullptr);
    EXPECT_TRUE(all_zero(entry + value_at, sizeof entry - 1 - value_at));
    EXPECT_STREQ(getenv("QV_TOKEN_SHA256_NOT_IT"), "kept");
    unsetenv("QV_TOKEN_SHA256_NOT_IT");
    wipe_token_in_environment();  // without the variable: nothing to do
    EXPECT_EQ(getenv("QV_TOKEN"), nullptr);
}

}  // namespace
}  // namespace qv
