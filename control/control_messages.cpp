#include "control/control_messages.h"

#include <sodium.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace qv {

namespace {

using json = nlohmann::json;

void wipe_string(std::string& s) {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// The library's own error for a top-level value that is not an object.
void expect_object(const json& j) {
    if (!j.is_object()) (void)j.get<json::object_t>();
}

// Any JSON number or boolean to T: floats truncate toward zero, out-of-range values saturate
// (a plain cast of 1e30 to int32 would be undefined). Other kinds throw the library's type_error.
template <typename T>
T to_integer(const json& v) {
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    if (v.is_boolean()) return v.get<bool>() ? T(1) : T(0);
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        return u > uint64_t(hi) ? hi : T(u);
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (i < int64_t(lo)) return lo;
            if (i > int64_t(hi)) return hi;
        } else {
            if (i < 0) return 0;
            if (uint64_t(i) > uint64_t(hi)) return hi;
        }
        return T(i);
    }
    double d = v.get<double>();  // throws for string, null, array, object
    if (std::isnan(d)) return 0;
    if (d <= double(lo)) return lo;
    if (d >= double(hi)) return hi;
    return T(d);
}

float to_float(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0f : 0.0f;
    double d = v.get<double>();
    constexpr double kMax = std::numeric_limits<float>::max();
    if (d > kMax) return std::numeric_limits<float>::infinity();
    if (d < -kMax) return -std::numeric_limits<float>::infinity();
    return float(d);
}

template <typename T>
T integer_field(const json& obj, const char* key, T fallback) {
    auto it = obj.find(key);
    return it == obj.end() ? fallback : to_integer<T>(*it);
}

float float_field(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? 0.0f : to_float(*it);
}

// Reads a string field; a present non-string throws the library's type_error.
bool string_field(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return false;
    out = it->get<std::string>();
    return true;
}

// Parse errors from the lexer quote the text they stopped at, which in an auth line can be the
// token; keep the library's message up to that quote.
std::string redact_echo(const char* what) {
    std::string text = what;
    size_t cut = text.find("; last read:");
    if (cut != std::string::npos) text.resize(cut);
    return text;
}

// Clears the token's bytes inside a parsed auth message, whichever way parsing ends.
struct TokenWipe {
    json& j;
    ~TokenWipe() {
        if (!j.is_object()) return;
        auto it = j.find("token");
        if (it != j.end() && it->is_string()) wipe_string(it->get_ref<std::string&>());
    }
};

void append_base64(std::string& out, const std::vector<uint8_t>& key) {
    char buf[sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_ORIGINAL)];
    size_t n = key.size() > 64 ? 64 : key.size();
    sodium_bin2base64(buf, sizeof buf, key.data(), n, sodium_base64_VARIANT_ORIGINAL);
    out += buf;
    sodium_memzero(buf, sizeof buf);
}

}  // namespace

AuthRequest::~AuthRequest() { wipe_string(token); }

AuthParse parse_auth_message(std::string_view line, AuthRequest& out, std::string& error) {
    json j;
    TokenWipe wipe{j};
    try {
        j = json::parse(line.begin(), line.end());
        expect_object(j);
        out.has_type = string_field(j, "type", out.type);
        if (!out.has_type) out.type.clear();
        if (out.type != "auth") return AuthParse::NotAuth;
        if (!string_field(j, "token", out.token)) out.token.clear();
        out.codec = integer_field<int32_t>(j, "codec", 0);
        out.width = integer_field<int32_t>(j, "width", 1920);
        out.height = integer_field<int32_t>(j, "height", 1080);
        out.fps = integer_field<int32_t>(j, "fps", 60);
        out.bitrate = integer_field<int32_t>(j, "bitrate", 15000);
        int64_t caps = integer_field<int64_t>(j, "caps", 0);
        out.caps = caps < 0 ? 0u : caps > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(caps);
        if (!string_field(j, "udp_ip", out.udp_ip)) out.udp_ip.clear();
        return AuthParse::Ok;
    } catch (const json::exception& e) {
        error = redact_echo(e.what());
        wipe_string(out.token);
        return AuthParse::JsonError;
    }
}

bool parse_control_message(std::string_view line, ControlMessage& out, std::string& error) {
    try {
        json j = json::parse(line.begin(), line.end());
        expect_object(j);
        ControlMessage msg;
        string_field(j, "type", msg.type);
        if (msg.type.empty()) {
            msg.kind = ControlKind::Ignored;
        } else if (msg.type == "stats") {
            msg.kind = ControlKind::Stats;
            msg.stats.rtt_ms = float_field(j, "rtt_ms");
            msg.stats.packet_loss_pct = float_field(j, "packet_loss_pct");
            msg.stats.decoded_fps = float_field(j, "decoded_fps");
            msg.stats.jitter_ms = float_field(j, "jitter_ms");
        } else if (msg.type == "ping") {
            msg.kind = ControlKind::Ping;
            msg.ping_ts = integer_field<uint64_t>(j, "ts", 0);
        } else if (msg.type == "set_settings") {
            msg.kind = ControlKind::Settings;
            msg.settings.bitrate = integer_field<int32_t>(j, "bitrate", 0);
            msg.settings.fps = integer_field<int32_t>(j, "fps", 0);
            msg.settings.width = integer_field<int32_t>(j, "width", 0);
            msg.settings.height = integer_field<int32_t>(j, "height", 0);
        } else {
            msg.kind = ControlKind::Other;
        }
        out = std::move(msg);
        return true;
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
}

std::string pong_line(uint64_t ts) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "{\"ts\":%" PRIu64 ",\"type\":\"pong\"}", ts);
    return std::string(buf, size_t(n));
}

std::string session_ready_line(const SessionKeySet& keys, uint32_t granted_caps) {
    // Written by hand, keys in lexicographic order, into one buffer reserved up front so no
    // reallocation leaves a copy of the keys behind.
    std::string out;
    out.reserve(320);
    out += "{\"audio_key\":\"";
    append_base64(out, keys.audio);
    out += "\",\"caps\":";
    out += std::to_string(granted_caps);
    out += ",\"input_key\":\"";
    append_base64(out, keys.input);
    out += "\",\"type\":\"session_ready\",\"video_key\":\"";
    append_base64(out, keys.video);
    out += "\"}";
    return out;
}

std::string to_base64(const uint8_t* data, size_t size) {
    const size_t len = sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL);
    std::string out(len, '\0');
    sodium_bin2base64(out.data(), len, data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(len - 1);  // the library counts its trailing NUL
    return out;
}

}  // namespace qv
