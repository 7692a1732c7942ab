#include "platform/platform_messages.h"

#include <sodium.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace qv {
namespace {

using nlohmann::json;

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Agent texts may carry bytes from pseudo-files or the backend that are not UTF-8: they are
// replaced rather than allowed to throw.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A float as its shortest decimal form, so 33.3f is written as 33.3 and not 33.29999923706055.
double decimal(float v) {
    if (!std::isfinite(v)) return double(v);
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    double out = double(v);
    if (ec == std::errc()) std::from_chars(text, end, out);
    return out;
}

void wipe(std::string& s) {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
}

}  // namespace

std::string log_safe(std::string_view text, size_t max) { return std::string(text.substr(0, max)); }

SaasConfig::~SaasConfig() { wipe(agent_token); }

PrepareSessionParams::~PrepareSessionParams() {
    if (!encryption_key.empty()) sodium_memzero(encryption_key.data(), encryption_key.size());
    wipe(session_token_sha256);
}

std::string json_value_or(const json& object, std::string_view key, const std::string& fallback) {
    const json* v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

bool json_value_or(const json& object, std::string_view key, bool fallback) {
    const json* v = member(object, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

uint32_t json_value_or(const json& object, std::string_view key, uint32_t fallback) {
    const json* v = member(object, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_unsigned()) return uint32_t(v->get<uint64_t>());
    if (v->is_number_integer()) return uint32_t(uint64_t(v->get<int64_t>()));
    if (v->is_number_float()) {
        // Outside the 64-bit range the conversion would be undefined: such a value has no
        // sensible reading, so it counts as unconvertible.
        double d = std::trunc(v->get<double>());
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return fallback;
        return uint32_t(uint64_t(int64_t(d)));
    }
    return fallback;
}

std::vector<uint8_t> decode_base64_key(std::string_view text) {
    // libsodium 1.0.18 decodes every byte of 0x80 and up as '/', so the alphabet is checked here.
    if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
        std::string_view::npos)
        return {};
    std::vector<uint8_t> bin(text.size() / 4 * 3 + 3);
    size_t bin_len = 0;
    const char* end = nullptr;
    if (text.empty() ||
        sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &bin_len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        sodium_memzero(bin.data(), bin.size());
        return {};
    }
    std::vector<uint8_t> key(bin.begin(), bin.begin() + std::ptrdiff_t(bin_len));
    sodium_memzero(bin.data(), bin.size());
    return key;
}

PrepareSessionParams prepare_session_params(const json& m) {
    PrepareSessionParams p;
    p.session_id = json_value_or(m, "session_id", p.session_id);
    p.client_id = json_value_or(m, "client_id", p.client_id);
    if (const json* key = member(m, "encryption_key"); key && key->is_string())
        p.encryption_key = decode_base64_key(key->get_ref<const std::string&>());
    p.session_token_sha256 = json_value_or(m, "session_token_sha256", p.session_token_sha256);
    p.max_duration_sec = json_value_or(m, "max_duration_sec", p.max_duration_sec);
    if (const json* c = member(m, "constraints"); c && c->is_object()) {
        p.codec = json_value_or(*c, "codec", p.codec);
        p.resolution = json_value_or(*c, "resolution", p.resolution);
        p.max_fps = json_value_or(*c, "max_fps", p.max_fps);
        p.bitrate_kbps = json_value_or(*c, "bitrate_kbps", p.bitrate_kbps);
    }
    if (const json* s = member(m, "session_isolation"); s && s->is_object()) {
        p.hide_desktop = json_value_or(*s, "hide_desktop", p.hide_desktop);
        p.launch_steam = json_value_or(*s, "launch_steam", p.launch_steam);
        p.steam_app_id = json_value_or(*s, "steam_app_id", p.steam_app_id);
    }
    return p;
}

PlatformMessage parse_platform_message(std::string_view text) {
    PlatformMessage out;
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded()) return out;
    out.type = json_value_or(m, "type", std::string());
    if (out.type == "ping") {
        out.kind = PlatformMessage::Kind::Ping;
    } else if (out.type == "prepare_session") {
        out.kind = PlatformMessage::Kind::PrepareSession;
        out.prepare = prepare_session_params(m);
        // The parsed copy of the master key goes as soon as the record holds it.
        if (auto it = m.find("encryption_key"); it != m.end() && it->is_string())
            wipe(it->get_ref<std::string&>());
    } else if (out.type == "terminate_session") {
        out.kind = PlatformMessage::Kind::TerminateSession;
        out.session_id = json_value_or(m, "session_id", std::string());
        out.reason = json_value_or(m, "reason", std::string("saas_terminated"));
    } else {
        out.kind = PlatformMessage::Kind::Unhandled;
    }
    return out;
}

std::string register_message(const SaasConfig& c) {
    json j = {
        {"type", "register"},         {"agent_version", c.agent_version},
        {"gpu_model", c.gpu_model},   {"gpu_vram_mb", c.gpu_vram_mb},
        {"cpu_model", c.cpu_model},   {"ram_mb", c.ram_mb},
        {"os_version", c.os_version}, {"supported_codecs", c.supported_codecs},
        {"port_base", c.port_base},
    };
    if (!c.max_resolution.empty()) j["max_resolution"] = c.max_resolution;
    if (c.max_fps != 0) j["max_fps"] = c.max_fps;
    return compact(j);
}

std::string heartbeat_message(float cpu_pct, double ram_mb_free) {
    return compact({{"type", "heartbeat"},
                    {"status", "online"},
                    {"cpu_pct", decimal(cpu_pct)},
                    {"gpu_pct", 0.0},
                    {"ram_mb_free", ram_mb_free}});
}

std::string session_ready_message(const std::string& session_id, const std::string& public_ip,
                                  uint16_t video_port, uint16_t audio_port, uint16_t input_port) {
    return compact({{"type", "session_ready"},
                    {"session_id", session_id},
                    {"public_ip", public_ip},
                    {"ports", {{"video", video_port}, {"audio", audio_port}, {"input", input_port}}}});
}

std::string session_stats_message(const std::string& session_id, float fps, float bitrate_kbps,
                                  float latency_ms, float packet_loss_pct, float uptime_sec) {
    return compact({{"type", "session_stats"},
                    {"session_id", session_id},
                    {"fps", decimal(fps)},
                    {"bitrate_kbps", decimal(bitrate_kbps)},
                    {"latency_ms", decimal(latency_ms)},
                    {"packet_loss_pct", decimal(packet_loss_pct)},
                    {"uptime_sec", decimal(uptime_sec)}});
}

std::string session_ended_message(const std::string& session_id, const std::string& reason,
                                  uint32_t duration_sec) {
    return compact({{"type", "session_ended"},
                    {"session_id", session_id},
                    {"reason", reason},
                    {"duration_sec", duration_sec}});
}

std::string error_message(const std::string& code, const std::string& message,
                          const std::string& session_id) {
    json j = {{"type", "error"}, {"code", code}, {"message", message}};
    if (!session_id.empty()) j["session_id"] = session_id;
    return compact(j);
}

}  // namespace qv
