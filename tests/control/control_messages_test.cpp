#include "control/control_messages.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace qv {
namespace {

std::string describe(const ControlMessage& m) {
    char buf[160];
    switch (m.kind) {
        case ControlKind::Ignored:
            return "ignored";
        case ControlKind::Stats:
            std::snprintf(buf, sizeof buf, "stats %g %g %g %g", double(m.stats.rtt_ms),
                          double(m.stats.packet_loss_pct), double(m.stats.decoded_fps),
                          double(m.stats.jitter_ms));
            return buf;
        case ControlKind::Ping:
            return "ping " + std::to_string(m.ping_ts);
        case ControlKind::Settings:
            std::snprintf(buf, sizeof buf, "settings %d %d %d %d", m.settings.bitrate, m.settings.fps,
                          m.settings.width, m.settings.height);
            return buf;
        case ControlKind::Other:
            return "other " + m.type;
    }
    return "?";
}

TEST(ControlMessages, ParsesEachTypeWithDefaultsAndRejectsIncompatibleFields) {
    struct Case {
        const char* line;
        const char* expect;  // describe() result, or "malformed"
    };
    const Case kCases[] = {
        {R"({"type":"stats","rtt_ms":12.5})", "stats 12.5 0 0 0"},
        {R"({"type":"stats","rtt_ms":1,"packet_loss_pct":2,"decoded_fps":59.5,"jitter_ms":true})",
         "stats 1 2 59.5 1"},
        {R"({"type":"stats","rtt_ms":1e300})", "stats inf 0 0 0"},
        {R"({"type":"stats","rtt_ms":"12"})", "malformed"},
        {R"({"type":"stats","rtt_ms":1,"jitter_ms":null})", "malformed"},
        {R"({"type":"ping","ts":1234})", "ping 1234"},
        {R"({"type":"ping"})", "ping 0"},
        {R"({"type":"ping","ts":12.9})", "ping 12"},
        {R"({"type":"ping","ts":18446744073709551615})", "ping 18446744073709551615"},
        {R"({"type":"ping","ts":1e30})", "ping 18446744073709551615"},
        {R"({"type":"ping","ts":-5})", "ping 0"},
        {R"({"type":"ping","ts":"x"})", "malformed"},
        {R"({"type":"ping","ts":{}})", "malformed"},
        {R"({"type":"set_settings","bitrate":8000})", "settings 8000 0 0 0"},
        {R"({"type":"set_settings","bitrate":8000.7,"fps":30,"width":1280,"height":720})",
         "settings 8000 30 1280 720"},
        {R"({"type":"set_settings","width":1e12,"height":-1e12})", "settings 0 0 2147483647 -2147483648"},
        {R"({"type":"set_settings","bitrate":9007199254740993})", "settings 2147483647 0 0 0"},
        {R"({"type":"set_settings","bitrate":8000,"fps":[30]})", "malformed"},
        {R"({"type":"request_idr"})", "other request_idr"},
        {R"({"type":"end_session","extra":[1,{"a":null}]})", "other end_session"},
        {R"({"type":"hello"})", "other hello"},
        {R"({"type":"Ping","ts":1})", "other Ping"},
        {R"({})", "ignored"},
        {R"({"type":""})", "ignored"},
        {R"({"type":5})", "malformed"},
        {R"({"type":null})", "malformed"},
        {R"([1,2])", "malformed"},
        {R"(5)", "malformed"},
        {R"("ping")", "malformed"},
        {R"({"type":"ping"} {})", "malformed"},
        {R"({"type":"ping")", "malformed"},
        {"", "malformed"},
        {"{\"type\":\"ping\",\"ts\":1}\r", "ping 1"},
    };
    for (const Case& c : kCases) {
        ControlMessage msg;
        msg.kind = ControlKind::Other;
        msg.type = "untouched";
        std::string error;
        bool ok = parse_control_message(c.line, msg, error);
        std::string got = ok ? describe(msg) : "malformed";
        EXPECT_EQ(got, c.expect) << c.line;
        if (!ok) {
            EXPECT_NE(error.find("json.exception"), std::string::npos) << c.line << " -> " << error;
            EXPECT_EQ(msg.type, "untouched") << "a malformed line must not half-fill the message: " << c.line;
        }
    }
}

std::string describe(const AuthRequest& a) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "codec=%d %dx%d@%d %d caps=%u udp=%s token=%s", a.codec, a.width, a.height,
                  a.fps, a.bitrate, a.caps, a.udp_ip.c_str(), a.token.c_str());
    return buf;
}

TEST(ControlMessages, AuthFieldsConvertSaturateOrReject) {
    struct Case {
        const char* line;
        AuthParse result;
        const char* expect;  // describe() for Ok, the type for NotAuth
    };
    const Case kCases[] = {
        {R"({"type":"auth"})", AuthParse::Ok, "codec=0 1920x1080@60 15000 caps=0 udp= token="},
        {R"({"type":"auth","token":"t","codec":1,"width":1280,"height":720,"fps":30,"bitrate":8000,"caps":3,"udp_ip":"10.0.0.7","x":[]})",
         AuthParse::Ok, "codec=1 1280x720@30 8000 caps=3 udp=10.0.0.7 token=t"},
        {R"({"type":"auth","caps":-5})", AuthParse::Ok, "codec=0 1920x1080@60 15000 caps=0 udp= token="},
        {R"({"type":"auth","caps":4294967296})", AuthParse::Ok,
         "codec=0 1920x1080@60 15000 caps=4294967295 udp= token="},
        {R"({"type":"auth","caps":7.9,"codec":true,"height":false})", AuthParse::Ok,
         "codec=1 1920x0@60 15000 caps=7 udp= token="},
        {R"({"type":"auth","width":1280.9})", AuthParse::Ok, "codec=0 1280x1080@60 15000 caps=0 udp= token="},
        {R"({"type":"auth","width":1e30,"height":-1e30})", AuthParse::Ok,
         "codec=0 2147483647x-2147483648@60 15000 caps=0 udp= token="},
        {R"({"type":"auth","width":"1920"})", AuthParse::JsonError, ""},
        {R"({"type":"auth","width":null})", AuthParse::JsonError, ""},
        {R"({"type":"auth","token":5})", AuthParse::JsonError, ""},
        {R"({"type":"auth","udp_ip":["10.0.0.1"]})", AuthParse::JsonError, ""},
        {R"({"type":"auth"}x)", AuthParse::JsonError, ""},
        {R"([1,2])", AuthParse::JsonError, ""},
        {R"({"type":7})", AuthParse::JsonError, ""},
        {R"({"type":"Auth"})", AuthParse::NotAuth, "Auth"},
        {R"({"type":"hello","width":"not read"})", AuthParse::NotAuth, "hello"},
        {R"({"token":"t"})", AuthParse::NotAuth, ""},
    };
    for (const Case& c : kCases) {
        AuthRequest auth;
        std::string error;
        AuthParse r = parse_auth_message(c.line, auth, error);
        ASSERT_EQ(int(r), int(c.result)) << c.line;
        if (r == AuthParse::Ok) {
            EXPECT_EQ(describe(auth), c.expect) << c.line;
        }
        if (r == AuthParse::NotAuth) {
            EXPECT_EQ(auth.type, c.expect) << c.line;
        }
        if (r == AuthParse::JsonError) {
            EXPECT_NE(error.find("json.exception"), std::string::npos) << c.line;
        }
    }
    AuthRequest no_type;
    std::string error;
    ASSERT_EQ(parse_auth_message(R"({"token":"t"})", no_type, error), AuthParse::NotAuth);
    EXPECT_FALSE(no_type.has_type);
}

TEST(ControlMessages, AuthParseErrorNeverEchoesTheToken) {
    // Lexer errors quote the text they stopped at; here that text is the token.
    const char* kLines[] = {
        R"({"type":"auth","token":"s3cret-token-value)",
        "{\"type\":\"auth\",\"token\":\"s3cret-token-value\x01\"}",
        R"({"type":"auth","token":"s3cret-token-value\q"})",
    };
    for (const char* line : kLines) {
        AuthRequest auth;
        std::string error;
        ASSERT_EQ(parse_auth_message(line, auth, error), AuthParse::JsonError) << line;
        EXPECT_NE(error.find("parse error"), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        EXPECT_TRUE(auth.token.empty() || auth.token.find_first_not_of('\0') == std::string::npos);
    }
}

TEST(ControlMessages, WrittenLinesAreCompactWithSortedKeys) {
    SessionKeySet keys;
    for (int i = 0; i < 32; ++i) {
        keys.video.push_back(uint8_t(i));
        keys.audio.push_back(uint8_t(100 + i));
        keys.input.push_back(uint8_t(200 + i));
    }
    const std::string line = session_ready_line(keys, 2);
    nlohmann::json j = nlohmann::json::parse(line);
    // nlohmann writes compact text with keys sorted: the line must already be exactly that.
    EXPECT_EQ(j.dump(), line);
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(j["type"], "session_ready");
    EXPECT_EQ(j["caps"], 2);
    struct Key {
        const char* name;
        const std::vector<uint8_t>* bytes;
    };
    for (const Key& k :
         {Key{"video_key", &keys.video}, Key{"audio_key", &keys.audio}, Key{"input_key", &keys.input}}) {
        const std::string b64 = j[k.name].get<std::string>();
        ASSERT_EQ(b64.size(), 44u) << k.name;
        uint8_t out[64];
        size_t out_len = 0;
        ASSERT_EQ(sodium_base642bin(out, sizeof out, b64.data(), b64.size(), nullptr, &out_len, nullptr,
                                    sodium_base64_VARIANT_ORIGINAL),
                  0)
            << k.name;
        EXPECT_EQ(std::vector<uint8_t>(out, out + out_len), *k.bytes) << k.name;
    }

    EXPECT_EQ(pong_line(1234), R"({"ts":1234,"type":"pong"})");
    EXPECT_EQ(pong_line(0), R"({"ts":0,"type":"pong"})");
    EXPECT_EQ(nlohmann::json::parse(pong_line(UINT64_MAX))["ts"].get<uint64_t>(), UINT64_MAX);
}

TEST(ControlMessages, Base64IsStandardWithPadding) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case kCases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"\xfb\xff\xbf", "+/+/"},
        {std::string(32, '\0'), std::string(43, 'A') + "="},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(to_base64(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.out) << c.out;
}

TEST(SessionKeySet, WipeZeroesEveryKeyAndAssignmentReplacesThem) {
    SessionKeySet a;
    a.video.assign(32, 0xAA);
    a.audio.assign(32, 0xBB);
    a.input.assign(32, 0xCC);
    SessionKeySet b;
    b.video.assign(32, 0x11);
    b = a;
    EXPECT_EQ(b.video, a.video);
    EXPECT_EQ(b.input, a.input);
    a.wipe();
    for (const auto* k : {&a.video, &a.audio, &a.input}) {
        ASSERT_EQ(k->size(), 32u);
        EXPECT_EQ(std::count(k->begin(), k->end(), 0), 32);
    }
    EXPECT_EQ(b.audio, std::vector<uint8_t>(32, 0xBB));
}

}  // namespace
}  // namespace qv
