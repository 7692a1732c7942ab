#include "session/session_control.h"

namespace qv {

int64_t keyframe_in_flight_window(float rtt_ms) {
    if (rtt_ms > 0.0f && rtt_ms < 1000.0f) return int64_t(rtt_ms * 1000.0f) + 150'000;
    return 250'000;
}

bool request_keyframe(SessionControl& control, int64_t now_us) {
    const int64_t last = control.last_keyframe_us.load();
    if (last != 0 && now_us - last < keyframe_in_flight_window(control.rtt_ms.load())) {
        control.idr_answered_in_flight.fetch_add(1);
        return false;
    }
    control.idr_requested.store(true);
    return true;
}

bool accept_launcher_stats(SessionControl& control, float rtt_ms, float packet_loss_pct, int64_t now_us) {
    const int64_t last_udp = control.last_udp_stats_us.load();
    if (last_udp != 0 && now_us - last_udp < kUdpStatsPrecedenceUs) return false;
    control.rtt_ms.store(rtt_ms);
    control.packet_loss_pct.store(packet_loss_pct);
    // A receiver report like the datagram's, for the adaptive bitrate.
    control.receiver_reports.fetch_add(1);
    return true;
}

}  // namespace qv
