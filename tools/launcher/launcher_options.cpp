#include "tools/launcher/launcher_options.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>

namespace qv::launcher {

namespace {

bool parse_int(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
    if (text.empty()) return false;
    int base = 10;
    std::string_view s(text);
    bool negative = false;
    if (s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return false;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || ptr != s.data() + s.size()) return false;
    if (v > uint64_t(INT64_MAX)) return false;
    int64_t signed_v = negative ? -int64_t(v) : int64_t(v);
    if (signed_v < lo || signed_v > hi) return false;
    out = signed_v;
    return true;
}

bool parse_seconds(const std::string& text, double& out) {
    if (text.empty()) return false;
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v) || v < 0) return false;
    out = v;
    return true;
}

// "<value>@<seconds>"
bool split_at(const std::string& text, std::string& value, double& at_s) {
    auto pos = text.rfind('@');
    if (pos == std::string::npos || pos == 0) return false;
    value = text.substr(0, pos);
    return parse_seconds(text.substr(pos + 1), at_s);
}

bool parse_codec(const std::string& text, int& out) {
    static const std::map<std::string, int> kNames = {{"h264", 0}, {"hevc", 1}, {"h265", 1}, {"av1", 2}};
    if (auto it = kNames.find(text); it != kNames.end()) {
        out = it->second;
        return true;
    }
    int64_t v = 0;
    if (!parse_int(text, INT32_MIN, INT32_MAX, v)) return false;
    out = int(v);
    return true;
}

// "<vk>[:<scan>[:e]]"
bool parse_key(const std::string& text, TimedKey& key) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        auto pos = text.find(':', start);
        parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    if (parts.size() > 3) return false;
    int64_t v = 0;
    if (!parse_int(parts[0], 0, 0xFFFF, v)) return false;
    key.vk = uint16_t(v);
    if (parts.size() >= 2) {
        if (!parse_int(parts[1], 0, 0xFF, v)) return false;
        key.scan = uint8_t(v);
    }
    if (parts.size() == 3) {
        if (parts[2] != "e") return false;
        key.extended = true;
    }
    return true;
}

// The first line of the file, without its line end.
bool read_token_file(const std::string& path, std::string& token) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    token = line;
    return !in.bad();
}

uint16_t offset_port(int explicit_port, uint16_t base, int offset) {
    return explicit_port >= 0 ? uint16_t(explicit_port) : uint16_t(base + offset);
}

}  // namespace

uint16_t LauncherOptions::resolved_control_port() const { return offset_port(control_port, port_base, 3); }
uint16_t LauncherOptions::resolved_input_port() const { return offset_port(input_port, port_base, 2); }
uint16_t LauncherOptions::resolved_agent_video_port() const {
    return offset_port(agent_video_port, port_base, 4);
}
uint16_t LauncherOptions::resolved_agent_audio_port() const {
    return offset_port(agent_audio_port, port_base, 5);
}
uint16_t LauncherOptions::resolved_video_port() const { return offset_port(video_port, port_base, 0); }
uint16_t LauncherOptions::resolved_audio_port() const { return offset_port(audio_port, port_base, 1); }
std::string LauncherOptions::resolved_udp_ip() const {
    if (udp_ip_set) return udp_ip;
    return bind_ip == "0.0.0.0" ? std::string() : bind_ip;
}
double LauncherOptions::resolved_timeout_s() const {
    return timeout_s >= 0 ? timeout_s : duration_s + media_timeout_s + 30.0;
}

bool parse_launcher_args(const std::vector<std::string>& args, LauncherOptions& o, std::string& error) {
    using Handler = std::function<bool(const std::string&)>;
    auto port = [](int& dst, int64_t lo) {
        return [&dst, lo](const std::string& v) {
            int64_t p = 0;
            if (!parse_int(v, lo, 65535, p)) return false;
            dst = int(p);
            return true;
        };
    };
    auto integer = [](int& dst, int64_t lo, int64_t hi) {
        return [&dst, lo, hi](const std::string& v) {
            int64_t x = 0;
            if (!parse_int(v, lo, hi, x)) return false;
            dst = int(x);
            return true;
        };
    };
    auto seconds = [](double& dst) { return [&dst](const std::string& v) { return parse_seconds(v, dst); }; };
    auto seconds_list = [](std::vector<double>& dst) {
        return [&dst](const std::string& v) {
            double s = 0;
            if (!parse_seconds(v, s)) return false;
            dst.push_back(s);
            return true;
        };
    };
    auto text = [](std::string& dst) {
        return [&dst](const std::string& v) {
            dst = v;
            return true;
        };
    };
    const std::map<std::string, Handler> with_value = {
        {"--host", text(o.host)},
        {"--port-base",
         [&o](const std::string& v) {
             int64_t p = 0;
             if (!parse_int(v, 1, 65535 - 5, p)) return false;
             o.port_base = uint16_t(p);
             return true;
         }},
        {"--control-port", port(o.control_port, 1)},
        {"--input-port", port(o.input_port, 1)},
        {"--agent-video-port", port(o.agent_video_port, 1)},
        {"--agent-audio-port", port(o.agent_audio_port, 1)},
        {"--bind", text(o.bind_ip)},
        {"--video-port", port(o.video_port, 1)},
        {"--audio-port", port(o.audio_port, 0)},
        {"--token", text(o.token)},
        {"--token-file",
         [&o](const std::string& v) {
             o.token_file = v;
             return read_token_file(v, o.token);
         }},
        {"--codec", [&o](const std::string& v) { return parse_codec(v, o.codec); }},
        {"--width", integer(o.width, INT32_MIN, INT32_MAX)},
        {"--height", integer(o.height, INT32_MIN, INT32_MAX)},
        {"--fps", integer(o.fps, INT32_MIN, INT32_MAX)},
        {"--bitrate", integer(o.bitrate, INT32_MIN, INT32_MAX)},
        {"--caps", integer(o.caps, INT32_MIN, INT32_MAX)},
        {"--udp-ip",
         [&o](const std::string& v) {
             o.udp_ip = v;
             o.udp_ip_set = true;
             return true;
         }},
        {"--duration", seconds(o.duration_s)},
        {"--timeout", seconds(o.timeout_s)},
        {"--media-timeout", seconds(o.media_timeout_s)},
        {"--connect-timeout", seconds(o.connect_timeout_s)},
        {"--handshake-timeout", seconds(o.handshake_timeout_s)},
        {"--probe-interval",
         [&o](const std::string& v) {
             return parse_seconds(v, o.probe_interval_s) && o.probe_interval_s > 0;
         }},
        {"--stats-interval", seconds(o.stats_interval_s)},
        {"--reconnect-delay", seconds(o.reconnect_delay_s)},
        {"--dump", text(o.dump_path)},
        {"--frame-log", text(o.frame_log_path)},
        {"--png", text(o.png_path)},
        {"--png-frame", integer(o.png_frame, 0, INT32_MAX)},
        {"--ping-interval",
         [&o](const std::string& v) { return parse_seconds(v, o.ping_interval_s) && o.ping_interval_s > 0; }},
        {"--drop-after", seconds(o.drop_after_s)},
        {"--reconnect-after", seconds_list(o.reconnect_after_s)},
        {"--request-idr-at", seconds_list(o.request_idr_at_s)},
        {"--request-keyframe-udp-at", seconds_list(o.request_keyframe_udp_at_s)},
        {"--request-invalidation-at", seconds_list(o.request_invalidation_at_s)},
        {"--tcp-stats-interval", seconds(o.tcp_stats_interval_s)},
        {"--set-bitrate",
         [&o](const std::string& v) {
             std::string value;
             TimedValue t;
             if (!split_at(v, value, t.at_s) || !parse_int(value, 1, INT32_MAX, t.value)) return false;
             o.set_bitrate.push_back(t);
             return true;
         }},
        {"--send-key",
         [&o](const std::string& v) {
             std::string value;
             TimedKey k;
             if (!split_at(v, value, k.at_s) || !parse_key(value, k)) return false;
             o.send_keys.push_back(k);
             return true;
         }},
    };
    const std::map<std::string, std::function<void()>> flags = {
        {"--end-session", [&o] { o.end_session = true; }},
        {"--ping", [&o] { o.ping = true; }},
        {"--no-decode", [&o] { o.decode = false; }},
        {"--quiet", [&o] { o.verbosity = -1; }},
        {"--verbose", [&o] { o.verbosity = std::min(o.verbosity + 1, 2); }},
        {"-v", [&o] { o.verbosity = std::min(o.verbosity + 1, 2); }},
        {"--help", [&o] { o.show_help = true; }},
        {"-h", [&o] { o.show_help = true; }},
        {"--version", [&o] { o.show_version = true; }},
    };

    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool has_inline = false;
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_inline = true;
        }
        if (auto f = flags.find(name); f != flags.end()) {
            if (has_inline) {
                error = "option " + name + " takes no value";
                return false;
            }
            f->second();
            continue;
        }
        auto h = with_value.find(name);
        if (h == with_value.end()) {
            error = "unknown option '" + args[i] + "'";
            return false;
        }
        if (!has_inline) {
            if (i + 1 >= args.size()) {
                error = "option " + name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (!h->second(value)) {
            error = "bad value '" + value + "' for " + name;
            return false;
        }
    }
    return true;
}

std::string launcher_usage() {
    return R"(Usage: qv-launcher [options]
Connects to a quovia-agent, authenticates, receives and decodes the video stream
and prints one JSON summary line on stdout.

Connection:
  --host IP                 agent address (default 127.0.0.1)
  --port-base N             agent port base (default 47998); ports below default to it
  --control-port N          agent TCP control port (default base+3)
  --input-port N            agent UDP input/feedback port (default base+2)
  --agent-video-port N      agent video source port, target of video probes (default base+4)
  --agent-audio-port N      agent audio source port, target of audio probes (default base+5)
  --bind IP                 local UDP address (default 127.0.0.1)
  --video-port N            local video UDP port (default base+0)
  --audio-port N            local audio UDP port (default base+1; 0 = none)
Auth request:
  --token TEXT              session token
  --token-file FILE         read the session token from the first line of FILE
  --codec h264|hevc|av1|N   requested codec (default h264 = 0)
  --width N --height N --fps N --bitrate KBPS --caps N
  --udp-ip IP               address reported for media (default: the --bind address)
Timing (seconds, fractions allowed; action times count from the first session_ready):
  --duration S              stream time before ending, from the first video datagram (default 5)
  --media-timeout S         end when no video arrived this long after session_ready (default 10)
  --timeout S               overall limit (default duration + media timeout + 30)
  --connect-timeout S       keep retrying the TCP connect this long (default 10)
  --handshake-timeout S     wait for session_ready this long (default 10)
  --probe-interval S        hole-punch probe repeat interval (default 0.1)
  --stats-interval S        receiver statistics datagrams (type 8) interval (default 1; 0 = off);
                            loss counts repaired and unrecovered packets, and the key-frame-wanted
                            bit is set when a frame was given up since the last report
  --tcp-stats-interval S    "stats" control messages interval (default 0 = off)
Output:
  --dump FILE               write the received bitstream (Annex-B)
  --frame-log FILE          one line per complete access unit: frame_id, arrival and capture time
                            (CLOCK_MONOTONIC microseconds), key frame 0/1, bytes
  --no-decode               reassemble only, decode nothing (timing runs: the decoder's time
                            would delay reading the next frame); exit 0 when frames arrived
  --png FILE                write one decoded frame as PNG
  --png-frame N             which decoded frame (1-based) for --png (default: the last)
Actions:
  --end-session             send end_session at the end (else just drop the connection)
  --ping                    send ping messages and measure the round trip
  --ping-interval S         ping interval (default 1)
  --request-idr-at S        send request_idr over TCP at S (repeatable)
  --set-bitrate KBPS@S      send set_settings with that bitrate at S (repeatable)
  --request-keyframe-udp-at S   send a key-frame request datagram (type 7, all-zero payload) at S
  --request-invalidation-at S   send a type-7 request naming the frame after the last one received
                                (last delivered L, missing L+1 .. L+1, epoch bit, attempt 0)
  --send-key VK[:SCAN[:e]]@S    send key-down and key-up for that key at S (repeatable)
  --drop-after S            close the control connection at S and stop
  --reconnect-after S       close the control connection at S, reconnect, continue (repeatable)
  --reconnect-delay S       pause before reconnecting (default 0.3)
  --quiet | -v | --verbose  log level on stderr
  --help | --version

SIGINT/SIGTERM end the run early; the summary is still printed.
Exit codes: 0 stream decoded (--no-decode: received); 1 usage; 2 connect failed;
            3 auth failed; 4 no video decoded; 5 local setup failed (socket, file).
)";
}

}  // namespace qv::launcher
