#include "platform/platform_messages.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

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

// ---- a scanner that finds string members in JSON text without parsing it ----

constexpr size_t kNone = std::string_view::npos;

// Just past the closing quote of the string that opens at `at`; kNone when it never closes.
size_t string_end(std::string_view text, size_t at) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return kNone;
}

size_t skip_space(std::string_view text, size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

struct StringMember {
    std::string_view key;  // as written, escapes and all
    size_t begin = 0;      // the value's bytes between its quotes
    size_t end = 0;
    int depth = 0;         // 1: a member of the outermost object
    bool closed = false;   // false: the text ends inside the value
};

// Every member whose value is a string, in text order; a value that runs to the end of a
// truncated text counts too, so that it can be wiped.
template <class Fn>
void for_each_string_member(std::string_view text, Fn fn) {
    int depth = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        if (c != '"') {
            ++i;
            continue;
        }
        const size_t key_end = string_end(text, i);
        if (key_end == kNone) return;
        const size_t colon = skip_space(text, key_end);
        if (colon >= text.size() || text[colon] != ':') {
            i = key_end;
            continue;
        }
        const size_t value = skip_space(text, colon + 1);
        if (value >= text.size() || text[value] != '"') {
            i = colon + 1;
            continue;
        }
        const size_t value_end = string_end(text, value);
        StringMember m;
        m.key = text.substr(i + 1, key_end - i - 2);
        m.begin = value + 1;
        m.end = value_end == kNone ? text.size() : value_end - 1;
        m.depth = depth;
        m.closed = value_end != kNone;
        fn(m);
        if (value_end == kNone) return;
        i = value_end;
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A JSON string's raw bytes with their escapes resolved, for texts that can only be Base64:
// anything that does not come out as ASCII gives false.
bool unescape_ascii(std::string_view raw, SecretBytes& out) {
    out.clear();
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out.push_back(uint8_t(raw[i]));
            continue;
        }
        if (++i >= raw.size()) return false;
        const char e = raw[i];
        if (e == '/' || e == '\\' || e == '"') {
            out.push_back(uint8_t(e));
        } else if (e == 'u' && i + 4 < raw.size()) {
            int code = 0;
            for (int k = 1; k <= 4; ++k) {
                const int d = hex_digit(raw[i + size_t(k)]);
                if (d < 0) return false;
                code = code * 16 + d;
            }
            if (code >= 0x80) return false;
            out.push_back(uint8_t(code));
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// Takes the master key out of a message text: the last "encryption_key" string of the
// outermost object is decoded, and every "encryption_key" string anywhere is overwritten.
SecretBytes lift_encryption_key(std::string& text) {
    SecretBytes key;
    if (text.find("encryption_key") == std::string::npos) return key;
    for_each_string_member(text, [&](const StringMember& m) {
        if (m.key != "encryption_key") return;
        const std::string_view raw = std::string_view(text).substr(m.begin, m.end - m.begin);
        if (m.depth == 1 && m.closed) {
            SecretBytes plain;
            key = unescape_ascii(raw, plain)
                      ? decode_base64_key({reinterpret_cast<const char*>(plain.data()), plain.size()})
                      : SecretBytes();
        }
        // Same length and still a valid string, so the message parses as it would have.
        std::fill(text.begin() + std::ptrdiff_t(m.begin), text.begin() + std::ptrdiff_t(m.end), 'A');
    });
    return key;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(uint8_t(text[i])) != std::tolower(uint8_t(prefix[i]))) return false;
    return true;
}

}  // namespace

std::string truncated(std::string_view text, size_t max) { return std::string(text.substr(0, max)); }

std::string without_secret(std::string_view text, std::string_view secret) {
    static constexpr std::string_view kWithheld = "[withheld]";
    static constexpr std::string_view kHeader = "agent-token:";
    // Any run of eight or more of the secret's characters in a row counts (all of them for a
    // shorter secret): a reply cut short may hold most of it.
    const size_t run = std::min<size_t>(secret.size(), 8);
    std::vector<bool> hidden(text.size(), false);
    for (size_t j = 0; run > 0 && j + run <= secret.size(); ++j) {
        const std::string_view window = secret.substr(j, run);
        for (size_t at = text.find(window); at != std::string_view::npos; at = text.find(window, at + 1)) {
            size_t n = run;
            while (at + n < text.size() && j + n < secret.size() && text[at + n] == secret[j + n]) ++n;
            std::fill(hidden.begin() + std::ptrdiff_t(at), hidden.begin() + std::ptrdiff_t(at + n), true);
        }
    }
    for (size_t at = 0; at < text.size(); ++at) {
        if (!starts_with_ignoring_case(text.substr(at), kHeader)) continue;
        const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        std::fill(hidden.begin() + std::ptrdiff_t(at + kHeader.size()), hidden.begin() + std::ptrdiff_t(end), true);
        at = end;
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (!hidden[i]) {
            out += text[i];
            continue;
        }
        if (out.size() >= kHeader.size() && starts_with_ignoring_case(std::string_view(out).substr(out.size() - kHeader.size()), kHeader))
            out += ' ';
        out += kWithheld;
        while (i + 1 < text.size() && hidden[i + 1]) ++i;
    }
    return out;
}

std::optional<std::string> visible_string_member(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    for_each_string_member(text, [&](const StringMember& m) {
        if (!found && m.depth == 1 && m.closed && m.key == key)
            found = std::string(text.substr(m.begin, m.end - m.begin));
    });
    return found;
}

SaasConfig::~SaasConfig() { wipe(agent_token); }

PrepareSessionParams::~PrepareSessionParams() { wipe(session_token_sha256); }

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

SecretBytes decode_base64_key(std::string_view text) {
    // libsodium 1.0.18 decodes every byte of 0x80 and up as '/', so the alphabet is checked here.
    if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
        std::string_view::npos)
        return {};
    SecretBytes key(text.size() / 4 * 3 + 3);
    size_t bin_len = 0;
    const char* end = nullptr;
    if (text.empty() ||
        sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &bin_len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return {};
    key.resize(bin_len);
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
        // A constraint of the wrong type is no constraint: it reads as the default above.
        auto given = [c](const char* key, bool text) {
            const json* v = member(*c, key);
            return v && (text ? v->is_string() : v->is_number());
        };
        p.constraints_given = {given("codec", true), given("resolution", true), given("max_fps", false),
                               given("bitrate_kbps", false)};
    }
    if (const json* s = member(m, "session_isolation"); s && s->is_object()) {
        p.hide_desktop = json_value_or(*s, "hide_desktop", p.hide_desktop);
        p.launch_steam = json_value_or(*s, "launch_steam", p.launch_steam);
        p.steam_app_id = json_value_or(*s, "steam_app_id", p.steam_app_id);
    }
    return p;
}

PlatformMessage parse_platform_message(std::string_view text) {
    std::string copy(text);
    PlatformMessage out = parse_platform_message_in_place(copy);
    wipe(copy);
    return out;
}

PlatformMessage parse_platform_message_in_place(std::string& text) {
    PlatformMessage out;
    SecretBytes key = lift_encryption_key(text);
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded()) return out;
    out.type = json_value_or(m, "type", std::string());
    if (out.type == "ping") {
        out.kind = PlatformMessage::Kind::Ping;
    } else if (out.type == "prepare_session") {
        out.kind = PlatformMessage::Kind::PrepareSession;
        out.prepare = prepare_session_params(m);
        // What the parser saw there was the placeholder; the key itself was lifted out before.
        const json* field = member(m, "encryption_key");
        out.prepare.encryption_key = field && field->is_string() ? std::move(key) : SecretBytes();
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
    json j = {{"type", "session_ready"},
              {"session_id", session_id},
              {"ports", {{"video", video_port}, {"audio", audio_port}, {"input", input_port}}}};
    if (!public_ip.empty()) j["public_ip"] = public_ip;
    return compact(j);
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
