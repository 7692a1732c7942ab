#pragma once
// Per-session requests and figures shared by the control callbacks (control reader thread),
// the feedback handler (input receive thread) and the frame loop (session thread).
// Every field is atomic; times are monotonic microseconds, 0 = never.
#include <atomic>
#include <cstdint>

namespace qv {

struct SessionControl {
    std::atomic<bool> end_requested{false};
    std::atomic<bool> idr_requested{false};
    std::atomic<uint32_t> pending_bitrate_kbps{0};
    std::atomic<float> packet_loss_pct{0.0f};
    std::atomic<float> rtt_ms{0.0f};
    std::atomic<int64_t> last_udp_stats_us{0};
    // Receiver reports so far (statistics datagrams, and TCP "stats" messages that were taken),
    // counted once their loss and rtt are stored.
    std::atomic<uint64_t> receiver_reports{0};
    std::atomic<int64_t> last_keyframe_us{0};
    std::atomic<uint64_t> idr_answered_in_flight{0};
};

// How long a key frame that already left the encoder may still be on its way:
// rtt + 150 ms when 0 < rtt < 1000 ms, else 250 ms.
int64_t keyframe_in_flight_window(float rtt_ms);

// The one keyframe request path ("request_idr" and the feedback handler): a request that
// arrives while the last key frame is still inside its in-flight window is counted in
// idr_answered_in_flight and dropped; otherwise idr_requested is set. True when set.
bool request_keyframe(SessionControl& control, int64_t now_us);

// Launcher statistics from the TCP control channel: ignored while a UDP statistics packet
// is less than 2 s old (those take precedence). True when stored, and then counted as a
// receiver report.
inline constexpr int64_t kUdpStatsPrecedenceUs = 2'000'000;
bool accept_launcher_stats(SessionControl& control, float rtt_ms, float packet_loss_pct, int64_t now_us);

}  // namespace qv
