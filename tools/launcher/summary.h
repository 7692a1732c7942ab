#pragma once
// The one JSON line qv-launcher prints at the end, and the arithmetic behind it.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/launcher/audio_receiver.h"

namespace qv::launcher {

// Nearest-rank percentile (p in 0..100) of unsorted samples; 0 for no samples.
double percentile(std::vector<double> samples, double p);

// Kilobits per second of `bytes` over `duration_us`; 0 when the duration is not positive.
double bitrate_kbps(uint64_t bytes, int64_t duration_us);

// Percent of `lost` among `received + lost`; 0 when both are 0.
double loss_percent(uint64_t received, uint64_t lost);

struct LauncherSummary {
    // Auth: "ok", "connect_failed", "rejected" (closed without session_ready), "timeout", "bad_reply".
    std::string auth_result = "not_attempted";
    std::string auth_error;
    uint32_t granted_caps = 0;
    // key_fingerprint of the latest handshake's keys (empty before one).
    std::string video_key_fingerprint;
    std::string audio_key_fingerprint;
    std::string input_key_fingerprint;

    uint64_t frames_decoded = 0;
    uint64_t frames_received = 0;  // complete access units
    uint64_t key_frames = 0;       // complete access units marked as key frames
    uint64_t decoded_key_frames = 0;
    bool first_frame_key = false;
    uint64_t decode_errors = 0;
    uint64_t packets_received = 0;  // video datagrams that opened
    uint64_t packets_rejected = 0;  // video datagrams that were short or failed to open
    uint64_t packets_repaired = 0;
    uint64_t packets_lost = 0;
    uint64_t frames_incomplete = 0;
    uint64_t bytes = 0;       // bitstream bytes of complete access units
    uint64_t wire_bytes = 0;  // video datagram bytes
    double bitrate_kbps = 0;
    int width = 0;
    int height = 0;
    std::vector<double> latency_ms;  // one per complete access unit with a capture timestamp

    AudioReceiverStats audio;

    uint64_t reconnects = 0;
    uint64_t reconnects_failed = 0;
    uint64_t keyframes_after_reconnect = 0;

    uint64_t pings_sent = 0;
    uint64_t pongs = 0;
    double rtt_ms = 0;     // last measured round trip
    double jitter_ms = 0;  // smoothed frame arrival jitter against the capture timestamps
    uint64_t input_packets_sent = 0;
    uint64_t feedback_packets_sent = 0;
    uint64_t control_messages_sent = 0;
    uint64_t probes_sent = 0;

    // How the run ended: "duration", "no_media", "drop_after", "agent_closed", "reconnect_failed", "timeout",
    // "signal", "auth_failed", "setup_failed", "poll_error".
    std::string end_how;
    bool end_session_sent = false;
    bool agent_closed = false;  // the agent closed the control connection
    double stream_s = 0;        // first handshake to end
    std::string png_written;
    std::string dump_written;
};

std::string summary_json(const LauncherSummary& s);

}  // namespace qv::launcher
