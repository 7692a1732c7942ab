#include "session/feedback_handler.h"

namespace qv {

int64_t stats_keyframe_window(float rtt_ms) {
    if (rtt_ms > 0.0f && rtt_ms < 1000.0f) return int64_t(rtt_ms * 1000.0f) + 400'000;
    return 500'000;
}

FeedbackHandler::FeedbackHandler(SessionControl& control, RfiPolicy& policy, FeedbackCounters& counters,
                                 MonotonicClock clock)
    : control_(control), policy_(policy), counters_(counters), clock_(std::move(clock)) {}

void FeedbackHandler::handle(const InputPacket& packet) {
    if (packet.type == kFeedbackStats) {
        on_statistics(packet);
    } else if (packet.type == kFeedbackKeyframe) {
        on_keyframe_request(packet);
    }
}

void FeedbackHandler::on_statistics(const InputPacket& p) {
    const int64_t now = clock_();
    const float rtt = float(p.u16_at(14));
    control_.packet_loss_pct.store(float(p.u16_at(12) / 100.0));
    control_.rtt_ms.store(rtt);
    control_.last_udp_stats_us.store(now);
    control_.receiver_reports.fetch_add(1);
    if ((p.u8_at(24) & 0x01) == 0) return;
    const int64_t last = control_.last_keyframe_us.load();
    if (last != 0 && now - last < stats_keyframe_window(rtt)) return;
    control_.idr_requested.store(true);
}

void FeedbackHandler::on_keyframe_request(const InputPacket& p) {
    const FeedbackClassification c = classify_keyframe_request(p);
    const int64_t now = clock_();
    if (c.verdict != FeedbackVerdict::Valid) {
        counters_.requests.fetch_add(1);
        request_keyframe(control_, now);
        return;
    }
    // Invalidation would need CAP_RFI granted, the switch on and a capable backend; no
    // backend is capable, so every valid request takes the rate-limited key-frame fallback.
    const bool fallback_now = policy_.take_fallback(now);
    counters_.requests.fetch_add(1);
    counters_.valid.fetch_add(1);
    counters_.idr_fallbacks.fetch_add(1);
    if (fallback_now) request_keyframe(control_, now);
}

}  // namespace qv
