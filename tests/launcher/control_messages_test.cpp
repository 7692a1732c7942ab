#include "tools/launcher/control_messages.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#ifdef QV_LAUNCHER_HAVE_CONTROL
#include "control/control_messages.h"
#endif

namespace qv::launcher {
namespace {

std::string b64(const std::vector<uint8_t>& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the NUL
    return out;
}

std::vector<uint8_t> filled(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
    return v;
}

TEST(ControlMessages, AuthLineIsCompactSortedAndComplete) {
    AuthParams p{"s3cret \"quoted\"", 1, 1280, 720, 30, 8000, 3, "127.0.0.1"};
    const std::string line = build_auth_line(p);
    EXPECT_EQ(line,
              "{\"bitrate\":8000,\"caps\":3,\"codec\":1,\"fps\":30,\"height\":720,\"token\":\"s3cret "
              "\\\"quoted\\\"\",\"type\":\"auth\",\"udp_ip\":\"127.0.0.1\",\"width\":1280}");
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

#ifdef QV_LAUNCHER_HAVE_CONTROL
// The agent's own parser must read back exactly what the launcher asked for.
TEST(ControlMessages, AgentParserReadsTheAuthLine) {
    const AuthParams kCases[] = {
        {"tok", 0, 1920, 1080, 60, 15000, 0, ""},
        {"", 1, 640, 360, 120, 200000, 7, "10.0.0.7"},
        {"x", 2, 8000, 8000, 240, 500000, -5, "192.168.1.5"},
    };
    for (const auto& c : kCases) {
        qv::AuthRequest r;
        std::string error;
        ASSERT_EQ(parse_auth_message(build_auth_line(c), r, error), AuthParse::Ok) << error;
        EXPECT_EQ(r.type, "auth");
        EXPECT_EQ(r.token, c.token);
        EXPECT_EQ(r.codec, c.codec);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.fps, c.fps);
        EXPECT_EQ(r.bitrate, c.bitrate);
        EXPECT_EQ(r.caps, uint32_t(c.caps < 0 ? 0 : c.caps));
        EXPECT_EQ(r.udp_ip, c.udp_ip);
    }
}

TEST(ControlMessages, AgentParserReadsEveryControlLine) {
    struct Case {
        std::string line;
        ControlKind kind;
        std::string type;
    };
    const Case kCases[] = {
        {build_ping_line(987654321), ControlKind::Ping, "ping"},
        {build_request_idr_line(), ControlKind::Other, "request_idr"},
        {build_end_session_line(), ControlKind::Other, "end_session"},
        {build_set_bitrate_line(7000), ControlKind::Settings, "set_settings"},
        {build_stats_line(12.5, 0.25, 59.5, 1.5), ControlKind::Stats, "stats"},
    };
    for (const auto& c : kCases) {
        ControlMessage m;
        std::string error;
        ASSERT_TRUE(parse_control_message(c.line, m, error)) << c.line << ": " << error;
        EXPECT_EQ(m.kind, c.kind) << c.line;
        EXPECT_EQ(m.type, c.type) << c.line;
        if (c.kind == ControlKind::Ping) {
            EXPECT_EQ(m.ping_ts, 987654321u);
        }
        if (c.kind == ControlKind::Settings) {
            EXPECT_EQ(m.settings.bitrate, 7000);
            EXPECT_EQ(m.settings.fps, 0);
        }
        if (c.kind == ControlKind::Stats) {
            EXPECT_FLOAT_EQ(m.stats.rtt_ms, 12.5f);
            EXPECT_FLOAT_EQ(m.stats.packet_loss_pct, 0.25f);
            EXPECT_FLOAT_EQ(m.stats.decoded_fps, 59.5f);
            EXPECT_FLOAT_EQ(m.stats.jitter_ms, 1.5f);
        }
    }
    // And the launcher reads the agent's pong.
    uint64_t ts = 0;
    ASSERT_TRUE(parse_pong(pong_line(42), ts));
    EXPECT_EQ(ts, 42u);
}

TEST(ControlMessages, ReadsTheAgentsSessionReady) {
    SessionKeySet keys;
    keys.video = filled(32, 1);
    keys.audio = filled(32, 101);
    keys.input = filled(32, 201);
    SessionReadyInfo info;
    std::string error;
    ASSERT_TRUE(parse_session_ready(session_ready_line(keys, 0), info, error)) << error;
    EXPECT_EQ(info.video_key, keys.video);
    EXPECT_EQ(info.audio_key, keys.audio);
    EXPECT_EQ(info.input_key, keys.input);
    EXPECT_EQ(info.caps, 0u);
}
#endif

TEST(ControlMessages, SessionReadyParsing) {
    const std::string v = b64(filled(32, 1)), a = b64(filled(32, 50)), i = b64(filled(32, 99));
    auto line = [&](const std::string& extra_or_override) {
        return "{\"audio_key\":\"" + a + "\",\"input_key\":\"" + i +
               "\",\"type\":\"session_ready\",\"video_key\":\"" + v + "\"" + extra_or_override + "}";
    };
    struct Case {
        std::string text;
        bool ok;
        uint32_t caps;
        const char* what;
    };
    const Case kCases[] = {
        {line(",\"caps\":0"), true, 0, "plain"},
        {line(",\"caps\":3"), true, 3, "caps"},
        {line(""), true, 0, "caps absent"},
        {line(",\"caps\":-1"), false, 0, "negative caps"},
        {line(",\"caps\":\"1\""), false, 0, "string caps"},
        {"{\"audio_key\":\"" + a + "\",\"input_key\":\"" + i + "\",\"type\":\"session_ready\"}", false, 0,
         "no video key"},
        {"{\"audio_key\":\"" + a + "\",\"input_key\":\"" + i +
             "\",\"type\":\"session_ready\",\"video_key\":\"" + b64(filled(31, 1)) + "\"}",
         false, 0, "31-byte key"},
        {"{\"audio_key\":\"" + a + "\",\"input_key\":\"" + i +
             "\",\"type\":\"session_ready\",\"video_key\":\"" + b64(filled(33, 1)) + "\"}",
         false, 0, "33-byte key"},
        {"{\"audio_key\":\"" + a + "\",\"input_key\":\"" + i +
             "\",\"type\":\"session_ready\",\"video_key\":\"" + v.substr(0, 43) + "!\"}",
         false, 0, "not Base64"},
        {"{\"audio_key\":\"" + a + "\",\"input_key\":7,\"type\":\"session_ready\",\"video_key\":\"" + v +
             "\"}",
         false, 0, "number key"},
        {"{\"type\":\"pong\",\"ts\":1}", false, 0, "another type"},
        {"[1,2]", false, 0, "array"},
        {"{\"type\":\"session_ready\"", false, 0, "truncated"},
    };
    for (const auto& c : kCases) {
        SessionReadyInfo info;
        std::string error;
        EXPECT_EQ(parse_session_ready(c.text, info, error), c.ok) << c.what << " " << error;
        if (c.ok) {
            EXPECT_EQ(info.video_key, filled(32, 1)) << c.what;
            EXPECT_EQ(info.audio_key, filled(32, 50)) << c.what;
            EXPECT_EQ(info.input_key, filled(32, 99)) << c.what;
            EXPECT_EQ(info.caps, c.caps) << c.what;
        } else {
            EXPECT_FALSE(error.empty()) << c.what;
            EXPECT_TRUE(info.video_key.empty() && info.audio_key.empty() && info.input_key.empty()) << c.what;
        }
    }
}

TEST(ControlMessages, OutgoingMessages) {
    EXPECT_EQ(build_ping_line(1234), "{\"ts\":1234,\"type\":\"ping\"}");
    EXPECT_EQ(build_request_idr_line(), "{\"type\":\"request_idr\"}");
    EXPECT_EQ(build_end_session_line(), "{\"type\":\"end_session\"}");
    EXPECT_EQ(build_set_bitrate_line(8000), "{\"bitrate\":8000,\"type\":\"set_settings\"}");
    EXPECT_EQ(build_stats_line(12.5, 0.25, 59.5, 1.5),
              "{\"decoded_fps\":59.5,\"jitter_ms\":1.5,\"packet_loss_pct\":0.25,\"rtt_ms\":12.5,\"type\":"
              "\"stats\"}");
}

TEST(ControlMessages, PongParsing) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t ts;
    };
    const Case kCases[] = {
        {"{\"ts\":1234,\"type\":\"pong\"}", true, 1234},
        {"{\"ts\":0,\"type\":\"pong\"}", true, 0},
        {"{\"ts\":18446744073709551615,\"type\":\"pong\"}", true, UINT64_MAX},
        {"{\"ts\":-1,\"type\":\"pong\"}", false, 0},
        {"{\"ts\":\"5\",\"type\":\"pong\"}", false, 0},
        {"{\"type\":\"pong\"}", false, 0},
        {"{\"ts\":5,\"type\":\"ping\"}", false, 0},
        {"garbage", false, 0},
    };
    for (const auto& c : kCases) {
        uint64_t ts = 99;
        EXPECT_EQ(parse_pong(c.text, ts), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ts, c.ts) << c.text;
        }
    }
}

TEST(ControlMessages, TakeLinesKeepsThePartialTail) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::string rest;
    };
    const Case kCases[] = {
        {{"a\nb\n"}, {"a", "b"}, ""},           {{"{\"x\":", "1}\n{\"y\""}, {"{\"x\":1}"}, "{\"y\""},
        {{"one", "two", "\n"}, {"onetwo"}, ""}, {{"\n\nz"}, {"", ""}, "z"},
        {{"no newline"}, {}, "no newline"},
    };
    for (const auto& c : kCases) {
        std::string buffer;
        std::vector<std::string> got;
        for (const auto& chunk : c.chunks) {
            buffer += chunk;
            for (auto& l : take_lines(buffer)) got.push_back(l);
        }
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(buffer, c.rest);
    }
}

TEST(ControlMessages, KeyFingerprintIsTheDigestPrefix) {
    // SHA-256 of 32 zero bytes begins 66687aadf862bd77; one changed byte changes it.
    std::vector<uint8_t> key(32, 0);
    EXPECT_EQ(key_fingerprint(key), "66687aadf862bd77");
    key[31] = 1;
    EXPECT_NE(key_fingerprint(key), "66687aadf862bd77");
    EXPECT_EQ(key_fingerprint(key).size(), 16u);
}

}  // namespace
}  // namespace qv::launcher
