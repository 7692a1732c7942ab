#pragma once
// Control-channel messages (line-delimited JSON) as plain values, and their pure
// parsers and writers. No sockets here: the server feeds these with complete lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "control/session_keys.h"

namespace qv {

// Launcher statistics: {"type":"stats","rtt_ms":..,"packet_loss_pct":..,"decoded_fps":..,"jitter_ms":..}
struct ClientStats {
    float rtt_ms = 0;
    float packet_loss_pct = 0;
    float decoded_fps = 0;
    float jitter_ms = 0;
};

// Settings request: {"type":"set_settings","bitrate":kbps,"fps":..,"width":..,"height":..}; absent = 0.
struct SettingsChange {
    int32_t bitrate = 0;
    int32_t fps = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The first line of a connection, launcher -> agent.
struct AuthRequest {
    bool has_type = false;
    std::string type;
    std::string token;  // secret: wiped on destruction, never logged
    int32_t codec = 0;
    int32_t width = 1920;
    int32_t height = 1080;
    int32_t fps = 60;
    int32_t bitrate = 15000;
    uint32_t caps = 0;  // a negative "caps" counts as 0
    std::string udp_ip;

    AuthRequest() = default;
    AuthRequest(const AuthRequest&) = delete;
    AuthRequest& operator=(const AuthRequest&) = delete;
    ~AuthRequest();
};

enum class AuthParse {
    Ok,         // type "auth", every field read
    JsonError,  // syntax, trailing bytes, not an object, or a field of an incompatible type
    NotAuth,    // valid JSON whose "type" is not exactly "auth" (other fields not read)
};

// Numbers of any JSON kind (and booleans) convert to the integer fields: floats truncate
// toward zero, values outside the field's range saturate. `error` gets the JSON library's
// text on JsonError, with any echo of the input removed (it may hold the token).
AuthParse parse_auth_message(std::string_view line, AuthRequest& out, std::string& error);

enum class ControlKind {
    Ignored,   // "" or no "type"
    Stats,     // stats filled
    Ping,      // ping_ts filled (0 when "ts" is absent)
    Settings,  // settings filled
    Other,     // any other type, including "request_idr" and "end_session"; text in `type`
};

struct ControlMessage {
    ControlKind kind = ControlKind::Ignored;
    std::string type;
    ClientStats stats;
    SettingsChange settings;
    uint64_t ping_ts = 0;
};

// One complete line (without its LF). False when malformed (syntax, not an object, a key of an
// incompatible type); `error` then holds the JSON library's text. All fields are read before
// this returns, so a malformed field never yields a half-filled message.
bool parse_control_message(std::string_view line, ControlMessage& out, std::string& error);

// {"ts":T,"type":"pong"} (no LF).
std::string pong_line(uint64_t ts);

// The capabilities a handshake grants: those both sides offer, of the two bits defined.
constexpr uint32_t granted_capabilities(uint32_t client_caps, uint32_t agent_caps) {
    return client_caps & agent_caps & 3u;
}

// {"audio_key":..,"caps":N,"input_key":..,"type":"session_ready","video_key":..} (no LF).
// The result holds key material: the caller wipes it after sending.
std::string session_ready_line(const SessionKeySet& keys, uint32_t granted_caps);

// Standard Base64 with '=' padding (32 bytes -> 44 characters).
std::string to_base64(const uint8_t* data, size_t size);

}  // namespace qv
