#pragma once
// The launcher's side of the TCP control channel: one compact JSON object per LF-terminated line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::launcher {

struct AuthParams {
    std::string token;
    int codec = 0;
    int width = 1920;
    int height = 1080;
    int fps = 60;
    int bitrate = 15000;
    int caps = 0;
    std::string udp_ip;
};

// The auth line without its LF.
std::string build_auth_line(const AuthParams& request);

// The three 32-byte session keys of one handshake; wiped on destruction.
struct SessionReadyInfo {
    std::vector<uint8_t> video_key;
    std::vector<uint8_t> audio_key;
    std::vector<uint8_t> input_key;
    uint32_t caps = 0;

    SessionReadyInfo() = default;
    SessionReadyInfo(const SessionReadyInfo&) = default;
    SessionReadyInfo& operator=(const SessionReadyInfo&) = default;
    ~SessionReadyInfo();
    void wipe();
};

// First 8 bytes of the key's SHA-256 as 16 hex digits: names a key in the summary without
// showing it.
std::string key_fingerprint(const std::vector<uint8_t>& key);

// False with `error` for anything but a session_ready object carrying three 32-byte Base64 keys.
bool parse_session_ready(std::string_view line, SessionReadyInfo& out, std::string& error);

std::string build_ping_line(uint64_t ts);
std::string build_request_idr_line();
std::string build_end_session_line();
std::string build_set_bitrate_line(int64_t kbps);
// {"decoded_fps":..,"jitter_ms":..,"packet_loss_pct":..,"rtt_ms":..,"type":"stats"}
std::string build_stats_line(double rtt_ms, double packet_loss_pct, double decoded_fps, double jitter_ms);

// A pong answer; false for any other line.
bool parse_pong(std::string_view line, uint64_t& ts);

// Splits complete LF-terminated lines off `buffer` (the rest stays for the next read).
std::vector<std::string> take_lines(std::string& buffer);

}  // namespace qv::launcher
