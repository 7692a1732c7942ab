#pragma once
// The platform's JSON messages: parsing what the backend sends into values, and building what
// the agent sends. Pure: no sockets, no clocks, no globals. The texts the agent writes are
// compact with their object keys in lexicographic order.
//
//   backend -> agent   {"type":"ping"}
//                      {"type":"prepare_session","session_id":..,"client_id":..,
//                       "encryption_key":"<Base64>","session_token_sha256":"<hex>",
//                       "max_duration_sec":n,"constraints":{"codec","resolution","max_fps",
//                       "bitrate_kbps"},"session_isolation":{"hide_desktop","launch_steam",
//                       "steam_app_id"}}
//                      {"type":"terminate_session","session_id":..,"reason":..}
//   agent -> backend   register, heartbeat, pong, session_ready, session_stats, session_ended,
//                      error (builders below)
//
// Every field read from the backend has a default (json_value_or): a missing key, a null, or
// a value of a type that cannot be converted gives the default, never a failed message.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/saas_config.h"

namespace qv {

// Strings accept only JSON strings, booleans only JSON booleans; unsigned 32-bit fields accept
// booleans (0/1), integers (their low 32 bits) and finite floating numbers (truncated toward
// zero, then their low 32 bits).
std::string json_value_or(const nlohmann::json& object, std::string_view key, const std::string& fallback);
bool json_value_or(const nlohmann::json& object, std::string_view key, bool fallback);
uint32_t json_value_or(const nlohmann::json& object, std::string_view key, uint32_t fallback);

struct PlatformMessage {
    enum class Kind { InvalidJson, Ping, PrepareSession, TerminateSession, Unhandled };
    Kind kind = Kind::InvalidJson;
    std::string type;              // the "type" text ("" when missing or not a string)
    PrepareSessionParams prepare;  // PrepareSession
    std::string session_id;        // TerminateSession
    std::string reason;            // TerminateSession ("saas_terminated" by default)
};

PlatformMessage parse_platform_message(std::string_view text);
// The same for a text that holds the only copy of a master key: every "encryption_key" string
// is lifted out and overwritten before the JSON parser (whose buffers are freed unwiped) sees it.
PlatformMessage parse_platform_message_in_place(std::string& text);
PrepareSessionParams prepare_session_params(const nlohmann::json& message);

// Standard Base64 with padding, the whole text; empty when it is anything else.
SecretBytes decode_base64_key(std::string_view text);

// The string value of the top-level `key` of a JSON object text, read without parsing the rest
// (so also from a message that does not parse); nothing when it cannot be seen.
std::optional<std::string> visible_string_member(std::string_view text, std::string_view key);

// At most the first `max` bytes of `text`, to keep a log line short. Nothing else: every log line
// has its control characters replaced by log_msg, and the token is taken out by without_secret.
std::string truncated(std::string_view text, size_t max);

// Text that came from outside with every run of eight or more characters of `secret` (all of a
// shorter one) and the value of every "agent-token:" header (any letter case) replaced by
// "[withheld]": a server that echoes the upgrade request must not put the agent token in the log.
std::string without_secret(std::string_view text, std::string_view secret);

inline constexpr const char* kPongMessage = R"({"type":"pong"})";

std::string register_message(const SaasConfig& config);
std::string heartbeat_message(float cpu_pct, double ram_mb_free);
// public_ip is left out when it is empty (the agent does not know its address).
std::string session_ready_message(const std::string& session_id, const std::string& public_ip,
                                  uint16_t video_port, uint16_t audio_port, uint16_t input_port);
std::string session_stats_message(const std::string& session_id, float fps, float bitrate_kbps,
                                  float latency_ms, float packet_loss_pct, float uptime_sec);
std::string session_ended_message(const std::string& session_id, const std::string& reason,
                                  uint32_t duration_sec);
std::string error_message(const std::string& code, const std::string& message, const std::string& session_id);

}  // namespace qv
