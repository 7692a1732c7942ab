#include "session/feedback_handler.h"

#include <algorithm>

#include "tui/board.h"

namespace qv {

FeedbackClassification classify_keyframe_request(const InputPacket& p) {
    FeedbackClassification c;
    if (std::all_of(std::begin(p.payload), std::end(p.payload), [](uint8_t b) { return b == 0; })) return c;
    c.last_delivered = p.u32_at(12);
    c.first_missing = p.u32_at(16);
    c.last_missing = p.u32_at(20);
    c.flags = p.u8_at(26);
    c.attempt = p.u8_at(27);
    const uint32_t l = c.last_delivered;
    const char* reason = nullptr;
    if (l == 0) {
        reason = "last_delivered == 0";
    } else if (l == 0xFFFFFFFFu) {
        reason = "last_delivered + 1 overflows";
    } else if (c.first_missing != l + 1) {
        reason = "first_missing != L + 1";
    } else if (c.last_missing < c.first_missing) {
        reason = "last_missing < first_missing";
    } else if (c.last_missing - l > 255) {
        reason = "span > 255";
    } else if ((c.flags & 0x01) == 0) {
        reason = "epoch bit unset";
    } else if (c.attempt > 2) {
        reason = "attempt > 2";
    }
    if (reason) {
        c.verdict = FeedbackVerdict::Invalid;
        c.reason = reason;
    } else {
        c.verdict = FeedbackVerdict::Valid;
    }
    return c;
}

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

bool publish_link_figures(const SessionControl& control) {
    const float rtt = control.rtt_ms.load();
    if (!(rtt > 0.0f)) return false;
    tui::Board& b = tui::board();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.state.latency_ms = rtt;
    b.state.loss_pct = control.packet_loss_pct.load();
    return true;
}

}  // namespace qv
