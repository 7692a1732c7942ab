#include "platform/platform_messages.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using nlohmann::json;

TEST(JsonValueOr, UnsignedFieldConversions) {
    struct Case {
        const char* value;  // JSON text of "v"
        uint32_t expected;
    };
    const Case kCases[] = {
        {"59.9", 59}, {"true", 1},       {"false", 0},        {"\"60\"", 7},         {"null", 7},
        {"120", 120}, {"4294967301", 5}, {"-1", 4294967295u}, {"-3.7", 4294967293u}, {"1e300", 7},
        {"[]", 7},    {"{}", 7},         {"0.99", 0},
    };
    for (const auto& c : kCases) {
        json m = json::parse(std::string("{\"v\":") + c.value + "}");
        EXPECT_EQ(json_value_or(m, "v", uint32_t(7)), c.expected) << c.value;
    }
    EXPECT_EQ(json_value_or(json::parse("[1]"), "v", uint32_t(7)), 7u) << "not an object";
    EXPECT_EQ(json_value_or(json::parse("{}"), "v", uint32_t(7)), 7u) << "missing";
}

TEST(JsonValueOr, StringsAndBooleansTakeOnlyTheirOwnType) {
    json m = json::parse(R"({"s":"text","n":5,"b":true,"one":1,"null":null})");
    EXPECT_EQ(json_value_or(m, "s", std::string("d")), "text");
    EXPECT_EQ(json_value_or(m, "n", std::string("d")), "d");
    EXPECT_EQ(json_value_or(m, "null", std::string("d")), "d");
    EXPECT_TRUE(json_value_or(m, "b", false));
    EXPECT_FALSE(json_value_or(m, "one", false));
    EXPECT_TRUE(json_value_or(m, "s", true));
}

TEST(PlatformMessage, PrepareSessionFields) {
    unsigned char raw[32];
    for (int i = 0; i < 32; ++i) raw[i] = uint8_t(i * 7 + 1);
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    json m = {
        {"type", "prepare_session"},
        {"session_id", "s-42"},
        {"client_id", "c-9"},
        {"encryption_key", b64},
        {"session_token_sha256", "ab12"},
        {"max_duration_sec", 7200},
        {"constraints",
         {{"codec", "hevc"}, {"resolution", "2560x1440"}, {"max_fps", 59.9}, {"bitrate_kbps", 40000}}},
        {"session_isolation", {{"hide_desktop", true}, {"launch_steam", true}, {"steam_app_id", "570"}}}};
    PlatformMessage p = parse_platform_message(m.dump());
    ASSERT_EQ(p.kind, PlatformMessage::Kind::PrepareSession);
    const PrepareSessionParams& s = p.prepare;
    EXPECT_EQ(s.session_id, "s-42");
    EXPECT_EQ(s.client_id, "c-9");
    EXPECT_EQ(std::vector<uint8_t>(s.encryption_key.begin(), s.encryption_key.end()), std::vector<uint8_t>(raw, raw + 32));
    EXPECT_EQ(s.session_token_sha256, "ab12");
    EXPECT_EQ(s.max_duration_sec, 7200u);
    EXPECT_EQ(s.codec, "hevc");
    EXPECT_EQ(s.resolution, "2560x1440");
    EXPECT_EQ(s.max_fps, 59u);
    EXPECT_EQ(s.bitrate_kbps, 40000u);
    EXPECT_TRUE(s.constraints_given.codec && s.constraints_given.resolution && s.constraints_given.max_fps &&
                s.constraints_given.bitrate_kbps);
    EXPECT_TRUE(s.hide_desktop);
    EXPECT_TRUE(s.launch_steam);
    EXPECT_EQ(s.steam_app_id, "570");
}

TEST(PlatformMessage, PrepareSessionDefaults) {
    struct Case {
        const char* text;
        const char* why;
    };
    const Case kCases[] = {
        {R"({"type":"prepare_session","session_id":"s","constraints":"h264@60"})", "constraints as a string"},
        {R"({"type":"prepare_session","session_id":"s","constraints":null,"session_isolation":[1]})",
         "null and an array"},
        {R"({"type":"prepare_session","session_id":"s","constraints":{"codec":1,"resolution":[],"max_fps":"60","bitrate_kbps":"x"}})",
         "wrong types inside"},
    };
    for (const auto& c : kCases) {
        PlatformMessage p = parse_platform_message(c.text);
        ASSERT_EQ(p.kind, PlatformMessage::Kind::PrepareSession) << c.why;
        EXPECT_EQ(p.prepare.codec, "h264") << c.why;
        EXPECT_EQ(p.prepare.resolution, "1920x1080") << c.why;
        EXPECT_EQ(p.prepare.max_fps, 60u) << c.why;
        EXPECT_EQ(p.prepare.bitrate_kbps, 15000u) << c.why;
        const auto& given = p.prepare.constraints_given;
        EXPECT_FALSE(given.codec || given.resolution || given.max_fps || given.bitrate_kbps)
            << c.why << ": a default is no ceiling";
        EXPECT_EQ(p.prepare.max_duration_sec, 3600u) << c.why;
        EXPECT_FALSE(p.prepare.hide_desktop) << c.why;
        EXPECT_TRUE(p.prepare.encryption_key.empty()) << c.why;
        EXPECT_TRUE(p.prepare.session_token_sha256.empty()) << c.why;
    }
}

// Only the constraints the platform sent are ceilings; the others keep their defaults.
TEST(PlatformMessage, OnlyTheConstraintsGivenAreMarkedGiven) {
    PlatformMessage p =
        parse_platform_message(R"({"type":"prepare_session","session_id":"s","constraints":{"bitrate_kbps":8000}})");
    ASSERT_EQ(p.kind, PlatformMessage::Kind::PrepareSession);
    EXPECT_EQ(p.prepare.bitrate_kbps, 8000u);
    EXPECT_TRUE(p.prepare.constraints_given.bitrate_kbps);
    EXPECT_FALSE(p.prepare.constraints_given.codec);
    EXPECT_FALSE(p.prepare.constraints_given.resolution);
    EXPECT_FALSE(p.prepare.constraints_given.max_fps);
}

TEST(PlatformMessage, MasterKeyMustBeWholePaddedBase64) {
    struct Case {
        std::string b64;
        size_t bytes;
    };
    const Case kCases[] = {
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 32},
        {"AAEC", 3},
        {"AAE=", 2},
        {"AAE", 0},                                           // padding missing
        {"AAEC!", 0},                                         // a character outside the alphabet
        {"AA\u00e9", 0},                                      // bytes of 0x80 and up: libsodium reads '/'
        {"\u00bf\u00bf", 0},
        {"AAEC AAEC", 0},                                     // nothing is skipped
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8-", 0},  // URL-safe alphabet
        {"", 0},
    };
    for (const auto& c : kCases) {
        json m = {{"type", "prepare_session"}, {"session_id", "s"}, {"encryption_key", c.b64}};
        EXPECT_EQ(parse_platform_message(m.dump()).prepare.encryption_key.size(), c.bytes) << c.b64;
    }
    json number_key = {{"type", "prepare_session"}, {"encryption_key", 12}};
    EXPECT_TRUE(parse_platform_message(number_key.dump()).prepare.encryption_key.empty());
}

TEST(PlatformMessage, TheKeyIsLiftedOutOfTheTextBeforeTheParserSeesIt) {
    const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    std::string escaped = b64;  // the same key with JSON escapes a sender may use
    escaped.replace(escaped.find('A'), 1, "\\u0041");
    struct Case {
        std::string text;
        size_t key_bytes;
        const char* why;
    } const kCases[] = {
        {R"({"type":"prepare_session","encryption_key":")" + b64 + R"("})", 32, "plain"},
        {R"({"type":"prepare_session","encryption_key" : ")" + escaped + R"("})", 32, "escaped letters"},
        {R"({"type":"prepare_session","encryption_key":"AAEC","encryption_key":")" + b64 + R"("})", 32,
         "the last of two wins, as in the parser"},
        {R"({"type":"prepare_session","encryption_key":")" + b64 + R"(","encryption_key":7})", 0,
         "the last is no string"},
        {R"({"type":"prepare_session","constraints":{"encryption_key":")" + b64 + R"("}})", 0, "not at the top"},
        {R"({"type":"prepare_session","client_id":"\"encryption_key\":\")" + b64 + R"(\""})", 0,
         "inside another string"},
        // U+0141 cut to a byte would be 'A' (0x41): a valid key, unless non-ASCII is refused.
        {R"({"type":"prepare_session","encryption_key":"\u0141)" + b64.substr(1) + R"("})", 0, "not ASCII"},
    };
    for (const Case& c : kCases) {
        std::string text = c.text;
        PlatformMessage m = parse_platform_message_in_place(text);
        ASSERT_EQ(m.kind, PlatformMessage::Kind::PrepareSession) << c.why;
        EXPECT_EQ(m.prepare.encryption_key.size(), c.key_bytes) << c.why;
        if (std::string(c.why) != "inside another string") {
            EXPECT_EQ(text.find(b64.substr(8, 20)), std::string::npos) << c.why << ": " << text;
        }
    }
    // A text that does not parse is not left holding the key either, even cut inside it.
    for (std::string text : {R"({"type":"prepare_session","encryption_key":")" + b64 + R"(",)",
                             R"({"type":"prepare_session","encryption_key":")" + b64.substr(0, 30)}) {
        EXPECT_EQ(parse_platform_message_in_place(text).kind, PlatformMessage::Kind::InvalidJson);
        EXPECT_EQ(text.find(b64.substr(4, 20)), std::string::npos) << text;
    }
}

TEST(PlatformMessage, VisibleTypeOfAMessageThatDoesNotParse) {
    struct Case {
        const char* text;
        std::optional<std::string> type;
    } const kCases[] = {
        {R"({"type":"prepare_session","max_duration_sec":1e400})", "prepare_session"},
        {R"({"session_id":"s","type" : "terminate_session",)", "terminate_session"},
        {R"({"x":{"type":"inner"},"y":1e999})", std::nullopt},
        {R"({"type":5,)", std::nullopt},
        {R"(not json "type":"ping")", std::nullopt},
    };
    for (const Case& c : kCases) EXPECT_EQ(visible_string_member(c.text, "type"), c.type) << c.text;
}

TEST(PlatformMessage, TheTokenIsTakenOutOfOutsideText) {
    const std::string token = "tQ7vX2pL9mN4bR8sK1wZ6yH3cF5dJ0a";
    struct Case {
        std::string text;
        std::string want;
    } const kCases[] = {
        {"GET / HTTP/1.1\r\nagent-token: " + token + "\r\nHost: x\r\n", "GET / HTTP/1.1\r\nagent-token: [withheld]\r\nHost: x\r\n"},
        {"AGENT-TOKEN:" + token.substr(0, 5), "AGENT-TOKEN: [withheld]"},
        {"reason " + token + " and " + token, "reason [withheld] and [withheld]"},
        {"cut short: " + token.substr(3, 25) + "|" + token.substr(20, 7), "cut short: [withheld]|" + token.substr(20, 7)},
        {"nothing secret", "nothing secret"},
    };
    for (const Case& c : kCases) EXPECT_EQ(without_secret(c.text, token), c.want) << c.text;
    EXPECT_EQ(without_secret("any text", ""), "any text");
}

// A reply cut short, or a reason that quotes part of the token: every run of eight of its
// characters in a row goes, a run of seven stays (it may be anybody's text).
TEST(PlatformMessage, EveryRunOfEightOrMoreTokenCharactersIsWithheld) {
    const std::string token = "tQ7vX2pL9mN4bR8sK1wZ6yH3cF5dJ0a";  // 31 characters
    struct Case {
        const char* what;
        std::string run;
        bool withheld;
    } const kCases[] = {
        {"seven from the start", token.substr(0, 7), false},
        {"seven in the middle", token.substr(12, 7), false},
        {"seven at the end", token.substr(24, 7), false},
        {"two sevens that do not join", token.substr(0, 7) + token.substr(12, 7), false},
        {"eight from the start", token.substr(0, 8), true},
        {"eight in the middle", token.substr(11, 8), true},
        {"eight at the end", token.substr(23, 8), true},
        {"nine", token.substr(5, 9), true},
        {"twenty-three", token.substr(4, 23), true},
        {"twenty-four", token.substr(0, 24), true},
        {"twenty-five", token.substr(6, 25), true},
        {"all of it", token, true},
    };
    struct Outside {
        const char* name;
        std::string before, after;
    } const kOutside[] = {
        {"an upgrade response",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nX-Seen: ", "\r\n\r\n"},
        {"a close reason", "unknown agent (", ") - closing"},
    };
    for (const Case& c : kCases) {
        for (const Outside& o : kOutside) {
            SCOPED_TRACE(std::string(c.what) + " in " + o.name);
            const std::string want = o.before + (c.withheld ? std::string("[withheld]") : c.run) + o.after;
            EXPECT_EQ(without_secret(o.before + c.run + o.after, token), want);
        }
    }
    // A token shorter than eight characters is withheld whole, never in part.
    const std::string short_token = "k3Yq9";
    EXPECT_EQ(without_secret("reason k3Yq9.", short_token), "reason [withheld].");
    EXPECT_EQ(without_secret("reason k3Yq.", short_token), "reason k3Yq.");
}

TEST(PlatformMessage, KindsAndTerminate) {
    struct Case {
        const char* text;
        PlatformMessage::Kind kind;
        const char* type;
    };
    const Case kCases[] = {
        {R"({"type":"ping"})", PlatformMessage::Kind::Ping, "ping"},
        {R"({"type":"terminate_session","session_id":"s1"})", PlatformMessage::Kind::TerminateSession,
         "terminate_session"},
        {R"({"type":"upgrade_agent"})", PlatformMessage::Kind::Unhandled, "upgrade_agent"},
        {R"({"type":5})", PlatformMessage::Kind::Unhandled, ""},
        {R"({"no":"type"})", PlatformMessage::Kind::Unhandled, ""},
        {R"(["type","ping"])", PlatformMessage::Kind::Unhandled, ""},
        {R"("ping")", PlatformMessage::Kind::Unhandled, ""},
        {R"({"type":"ping")", PlatformMessage::Kind::InvalidJson, ""},
        {"", PlatformMessage::Kind::InvalidJson, ""},
        {"\xff\xfe{}", PlatformMessage::Kind::InvalidJson, ""},
    };
    for (const auto& c : kCases) {
        PlatformMessage p = parse_platform_message(c.text);
        EXPECT_EQ(p.kind, c.kind) << c.text;
        EXPECT_EQ(p.type, c.type) << c.text;
    }
    PlatformMessage t = parse_platform_message(R"({"type":"terminate_session","session_id":"s1"})");
    EXPECT_EQ(t.session_id, "s1");
    EXPECT_EQ(t.reason, "saas_terminated");
    t = parse_platform_message(R"({"type":"terminate_session","reason":"rental_over"})");
    EXPECT_EQ(t.session_id, "");
    EXPECT_EQ(t.reason, "rental_over");
}

TEST(PlatformMessage, WhatTheAgentWrites) {
    SaasConfig c;
    c.agent_version = "0.1.0";
    c.gpu_model = "amdgpu GPU";
    c.cpu_model = "AMD Ryzen 7 5800X";
    c.ram_mb = 15936;
    c.os_version = "Debian GNU/Linux 12 (bookworm)";
    c.supported_codecs = {"h264", "hevc"};
    c.port_base = 47998;
    EXPECT_EQ(
        register_message(c),
        R"({"agent_version":"0.1.0","cpu_model":"AMD Ryzen 7 5800X","gpu_model":"amdgpu GPU","gpu_vram_mb":0,)"
        R"J("os_version":"Debian GNU/Linux 12 (bookworm)","port_base":47998,"ram_mb":15936,)J"
        R"("supported_codecs":["h264","hevc"],"type":"register"})");
    c.max_resolution = "1920x1080";
    c.max_fps = 60;
    EXPECT_EQ(json::parse(register_message(c))["max_resolution"], "1920x1080");
    EXPECT_EQ(json::parse(register_message(c))["max_fps"], 60);

    EXPECT_EQ(heartbeat_message(20.0f, 2.0),
              R"({"cpu_pct":20.0,"gpu_pct":0.0,"ram_mb_free":2.0,"status":"online","type":"heartbeat"})");
    EXPECT_EQ(heartbeat_message(33.3f, 1536.25),
              R"({"cpu_pct":33.3,"gpu_pct":0.0,"ram_mb_free":1536.25,"status":"online","type":"heartbeat"})");
    EXPECT_EQ(
        session_ready_message("s1", "0.0.0.0", 47998, 47999, 48000),
        R"({"ports":{"audio":47999,"input":48000,"video":47998},"public_ip":"0.0.0.0","session_id":"s1",)"
        R"("type":"session_ready"})");
    EXPECT_EQ(session_ready_message("s2", "2001:db8::5", 1, 2, 3),
              R"({"ports":{"audio":2,"input":3,"video":1},"public_ip":"2001:db8::5","session_id":"s2",)"
              R"("type":"session_ready"})");
    EXPECT_EQ(session_ready_message("s3", "", 1, 2, 3),
              R"({"ports":{"audio":2,"input":3,"video":1},"session_id":"s3","type":"session_ready"})")
        << "an address the agent does not know is left out";
    EXPECT_EQ(
        session_stats_message("s1", 59.5f, 15000.0f, 3.25f, 0.5f, 10.0f),
        R"({"bitrate_kbps":15000.0,"fps":59.5,"latency_ms":3.25,"packet_loss_pct":0.5,"session_id":"s1",)"
        R"("type":"session_stats","uptime_sec":10.0})");
    EXPECT_EQ(session_ended_message("s1", "saas_terminated", 12),
              R"({"duration_sec":12,"reason":"saas_terminated","session_id":"s1","type":"session_ended"})");
    EXPECT_EQ(error_message("capture", "no display", "s1"),
              R"({"code":"capture","message":"no display","session_id":"s1","type":"error"})");
    EXPECT_EQ(error_message("capture", "no display", ""),
              R"({"code":"capture","message":"no display","type":"error"})");
}

// The message section of docs/platform-mode.md: each "#### `type`" heading and the text of the
// first json block under it.
std::map<std::string, std::string> documented_messages() {
    std::istringstream doc(test::read_file(test::source_dir() + "/docs/platform-mode.md"));
    const std::regex heading(R"(^#### `([a-z_]+)`$)");
    std::map<std::string, std::string> out;
    std::string current;
    bool in_block = false;
    for (std::string line; std::getline(doc, line);) {
        std::smatch m;
        if (std::regex_match(line, m, heading)) {
            current = m[1].str();
        } else if (line == "```json" && !current.empty() && !out.count(current)) {
            in_block = true;
        } else if (in_block && line == "```") {
            in_block = false;
        } else if (in_block) {
            out[current] += line;
        }
    }
    return out;
}

// Where two JSON values differ in shape: their keys, and each value's kind (an object key by
// key, a whole number told from a fraction); "" when they have the same shape.
std::string shape_difference(const json& doc, const json& code, const std::string& at = "") {
    auto kind = [](const json& v) {
        return v.is_number_integer() ? std::string("whole number") : std::string(v.type_name());
    };
    if (kind(doc) != kind(code)) return at + ": " + kind(doc) + " documented, " + kind(code) + " sent";
    if (!doc.is_object()) return "";
    for (const auto& [key, value] : doc.items())
        if (!code.contains(key)) return at + "." + key + ": documented, never sent";
    for (const auto& [key, value] : code.items()) {
        if (!doc.contains(key)) return at + "." + key + ": sent, not documented";
        if (std::string d = shape_difference(doc[key], value, at + "." + key); !d.empty()) return d;
    }
    return "";
}

TEST(PlatformMessage, TheDocumentedMessagesAreTheOnesTheAgentSendsAndTakes) {
    const std::map<std::string, std::string> docs = documented_messages();
    std::set<std::string> types;
    for (const auto& [type, text] : docs) types.insert(type);
    EXPECT_EQ(types, (std::set<std::string>{"register", "heartbeat", "pong", "session_ready", "session_stats",
                                            "session_ended", "error", "ping", "prepare_session",
                                            "terminate_session"}));
    SaasConfig c;
    c.agent_version = "1.4.0";
    c.gpu_model = "NVIDIA GeForce RTX 3070";
    c.gpu_vram_mb = 8192;
    c.max_resolution = "1920x1080";
    c.max_fps = 60;
    const std::pair<const char*, std::string> kSent[] = {
        {"register", register_message(c)},
        {"heartbeat", heartbeat_message(12.5f, 20480.0)},
        {"pong", kPongMessage},
        {"session_ready", session_ready_message("s-8f2c", "192.168.1.20", 47998, 47999, 48000)},
        {"session_stats", session_stats_message("s-8f2c", 59.8f, 15000.0f, 3.25f, 0.5f, 600.0f)},
        {"session_ended", session_ended_message("s-8f2c", "client_end_session", 1834)},
        {"error", error_message("capture_failed", "no display", "s-8f2c")},
    };
    for (const auto& [type, sent] : kSent) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(docs.count(type));
        const json doc = json::parse(docs.at(type), nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << docs.at(type);
        EXPECT_EQ(doc.value("type", ""), type);
        EXPECT_EQ(shape_difference(doc, json::parse(sent)), "") << docs.at(type) << "\n" << sent;
        // Written as the agent writes: compact, its keys in order.
        EXPECT_EQ(docs.at(type), doc.dump());
    }
    // Optional keys the agent leaves out where it may: the documented ones and no others.
    SaasConfig bare;
    const json registered = json::parse(register_message(bare));
    EXPECT_FALSE(registered.contains("max_resolution") || registered.contains("max_fps"));
    EXPECT_FALSE(json::parse(session_ready_message("s", "", 1, 2, 3)).contains("public_ip"));
    EXPECT_FALSE(json::parse(error_message("c", "m", "")).contains("session_id"));

    // What the agent takes, as documented, read as the documents say.
    ASSERT_TRUE(docs.count("ping") && docs.count("prepare_session") && docs.count("terminate_session"));
    EXPECT_EQ(parse_platform_message(docs.at("ping")).kind, PlatformMessage::Kind::Ping);
    const PlatformMessage prepare = parse_platform_message(docs.at("prepare_session"));
    ASSERT_EQ(prepare.kind, PlatformMessage::Kind::PrepareSession);
    EXPECT_EQ(prepare.prepare.session_id, "s-8f2c");
    EXPECT_EQ(prepare.prepare.encryption_key.size(), 32u);
    EXPECT_EQ(prepare.prepare.session_token_sha256.size(), 64u);
    const auto& given = prepare.prepare.constraints_given;
    EXPECT_TRUE(given.codec && given.resolution && given.max_fps && given.bitrate_kbps);
    const PlatformMessage terminate = parse_platform_message(docs.at("terminate_session"));
    ASSERT_EQ(terminate.kind, PlatformMessage::Kind::TerminateSession);
    EXPECT_EQ(terminate.session_id, "s-8f2c");
    EXPECT_EQ(terminate.reason, "rental_over");
}

TEST(PlatformMessage, BytesThatAreNotUtf8DoNotBreakARegistration) {
    SaasConfig c;
    c.cpu_model = "CPU \xff\xfe model";
    json back = json::parse(register_message(c), nullptr, false);
    ASSERT_FALSE(back.is_discarded());
    EXPECT_EQ(back["cpu_model"].get<std::string>().substr(0, 4), "CPU ");
}

TEST(PlatformMessage, LogSafeTextCannotStartALine) {
    test::LogCapture log;
    QV_LOG_WARN("SaasConnector: '%s'", truncated("a\r\nb\x1b[31m\tc", 100).c_str());
    EXPECT_EQ(log.count("[WARN ] SaasConnector: 'a  b?[31m c'\n"), 1) << log.text();
    EXPECT_EQ(truncated("abcdef", 3), "abc");
}

}  // namespace
}  // namespace qv
