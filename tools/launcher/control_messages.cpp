#include "tools/launcher/control_messages.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

namespace qv::launcher {

namespace {

bool decode_key(const nlohmann::json& j, const char* name, std::vector<uint8_t>& out, std::string& error) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) {
        error = std::string("session_ready without ") + name;
        return false;
    }
    const std::string& text = it->get_ref<const std::string&>();
    out.assign(32 + 4, 0);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || len != 32) {
        sodium_memzero(out.data(), out.size());
        out.clear();
        error = std::string("session_ready ") + name + " is not 32 bytes of Base64";
        return false;
    }
    out.resize(32);
    return true;
}

}  // namespace

std::string build_auth_line(const AuthParams& r) {
    nlohmann::json j = {{"type", "auth"},       {"token", r.token},   {"codec", r.codec},
                        {"width", r.width},     {"height", r.height}, {"fps", r.fps},
                        {"bitrate", r.bitrate}, {"caps", r.caps},     {"udp_ip", r.udp_ip}};
    return j.dump();
}

std::string key_fingerprint(const std::vector<uint8_t>& key) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, key.data(), key.size());
    char hex[17];
    sodium_bin2hex(hex, sizeof hex, digest, 8);
    return hex;
}

SessionReadyInfo::~SessionReadyInfo() { wipe(); }

void SessionReadyInfo::wipe() {
    for (auto* k : {&video_key, &audio_key, &input_key}) {
        if (!k->empty()) sodium_memzero(k->data(), k->size());
        k->clear();
    }
}

bool parse_session_ready(std::string_view line, SessionReadyInfo& out, std::string& error) {
    out.wipe();
    out.caps = 0;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "session_ready is not a JSON object";
        return false;
    }
    auto type = j.find("type");
    if (type == j.end() || !type->is_string() || *type != "session_ready") {
        error = "expected session_ready";
        return false;
    }
    if (!decode_key(j, "video_key", out.video_key, error) ||
        !decode_key(j, "audio_key", out.audio_key, error) ||
        !decode_key(j, "input_key", out.input_key, error)) {
        out.wipe();
        return false;
    }
    if (auto caps = j.find("caps"); caps != j.end()) {
        if (!caps->is_number_integer() || caps->get<int64_t>() < 0 || caps->get<int64_t>() > UINT32_MAX) {
            out.wipe();
            error = "session_ready caps is not an unsigned integer";
            return false;
        }
        out.caps = caps->get<uint32_t>();
    }
    return true;
}

std::string build_ping_line(uint64_t ts) { return nlohmann::json{{"type", "ping"}, {"ts", ts}}.dump(); }
std::string build_request_idr_line() { return nlohmann::json{{"type", "request_idr"}}.dump(); }
std::string build_end_session_line() { return nlohmann::json{{"type", "end_session"}}.dump(); }
std::string build_set_bitrate_line(int64_t kbps) {
    return nlohmann::json{{"type", "set_settings"}, {"bitrate", kbps}}.dump();
}

std::string build_stats_line(double rtt_ms, double packet_loss_pct, double decoded_fps, double jitter_ms) {
    return nlohmann::json{{"type", "stats"},
                          {"rtt_ms", rtt_ms},
                          {"packet_loss_pct", packet_loss_pct},
                          {"decoded_fps", decoded_fps},
                          {"jitter_ms", jitter_ms}}
        .dump();
}

bool parse_pong(std::string_view line, uint64_t& ts) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    auto type = j.find("type");
    if (type == j.end() || !type->is_string() || *type != "pong") return false;
    auto t = j.find("ts");
    if (t == j.end() || !t->is_number_integer() || (!t->is_number_unsigned() && t->get<int64_t>() < 0))
        return false;
    ts = t->get<uint64_t>();
    return true;
}

std::vector<std::string> take_lines(std::string& buffer) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1)
        lines.emplace_back(buffer, start, lf - start);
    buffer.erase(0, start);
    return lines;
}

}  // namespace qv::launcher
