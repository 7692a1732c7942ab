#pragma once
// Command line of qv-launcher, the reference player client.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::launcher {

// An action that fires `at_s` seconds after the first handshake completed.
struct TimedValue {
    double at_s = 0;
    int64_t value = 0;
};

// A key press sent as a key-down then a key-up input packet.
struct TimedKey {
    double at_s = 0;
    uint16_t vk = 0;
    uint8_t scan = 0;
    bool extended = false;
};

struct LauncherOptions {
    std::string host = "127.0.0.1";  // the agent
    uint16_t port_base = 47998;
    int control_port = -1;      // -1: port_base + 3
    int input_port = -1;        // -1: port_base + 2
    int agent_video_port = -1;  // -1: port_base + 4 (agent's video source port, probe target)
    int agent_audio_port = -1;  // -1: port_base + 5
    std::string bind_ip = "127.0.0.1";
    int video_port = -1;  // -1: port_base + 0
    int audio_port = -1;  // -1: port_base + 1; 0: no audio socket

    // Auth request.
    std::string token;
    std::string token_file;  // read at parse time: keeps the token out of the process list
    int codec = 0;
    int width = 1920;
    int height = 1080;
    int fps = 60;
    int bitrate = 15000;
    int caps = 0;
    bool udp_ip_set = false;
    std::string udp_ip;  // default: bind_ip

    double duration_s = 5.0;        // from the first video datagram
    double media_timeout_s = 10.0;  // end when no video arrived this long after session_ready
    double timeout_s = -1;          // overall; -1: duration + 30
    double connect_timeout_s = 10.0;
    double handshake_timeout_s = 10.0;
    double probe_interval_s = 0.1;
    double stats_interval_s = 1.0;  // receiver statistics datagrams; 0: off
    double reconnect_delay_s = 0.3;

    std::string dump_path;
    std::string frame_log_path;  // one line per complete access unit, for timing runs
    bool decode = true;          // false: receive and reassemble only (timing runs)
    std::string png_path;
    int png_frame = 0;  // 1-based decoded frame for --png; 0: the last one

    bool end_session = false;
    bool ping = false;
    double ping_interval_s = 1.0;
    double drop_after_s = -1;
    std::vector<double> reconnect_after_s;
    std::vector<double> request_idr_at_s;
    std::vector<double> request_keyframe_udp_at_s;
    std::vector<double> request_invalidation_at_s;
    double tcp_stats_interval_s = 0;  // "stats" control messages; 0: off
    std::vector<TimedValue> set_bitrate;
    std::vector<TimedKey> send_keys;

    int verbosity = 0;  // -1 quiet, 0 warnings, 1 info, 2 debug
    bool show_help = false;
    bool show_version = false;

    uint16_t resolved_control_port() const;
    uint16_t resolved_input_port() const;
    uint16_t resolved_agent_video_port() const;
    uint16_t resolved_agent_audio_port() const;
    uint16_t resolved_video_port() const;
    uint16_t resolved_audio_port() const;  // 0: no audio socket
    std::string resolved_udp_ip() const;
    double resolved_timeout_s() const;
};

// Parses argv[1..]; false with `error` set on a bad or unknown argument.
bool parse_launcher_args(const std::vector<std::string>& args, LauncherOptions& out, std::string& error);
std::string launcher_usage();

}  // namespace qv::launcher
