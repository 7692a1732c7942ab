#pragma once
// The session's handler for media feedback arriving on the input channel: receiver
// statistics (type 8) and key-frame / reference-invalidation requests (type 7).
// Runs on the input receive thread; shares only SessionControl (atomics) and the RfiPolicy
// (its own lock) with the control reader and the frame loop.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/clock.h"
#include "input/input_packet.h"
#include "session/rfi_policy.h"
#include "session/session_control.h"

namespace qv {

enum class FeedbackVerdict : uint8_t { Legacy = 0, Valid = 1, Invalid = 2 };

struct FeedbackClassification {
    FeedbackVerdict verdict = FeedbackVerdict::Legacy;
    std::string reason;  // empty unless Invalid
    uint32_t last_delivered = 0;
    uint32_t first_missing = 0;
    uint32_t last_missing = 0;
    uint8_t flags = 0;
    uint8_t attempt = 0;
};

// Pure: the seven well-formedness rules, checked in order; the first failing one names the reason.
// constexpr, so the self-test holds the request format to it at build time.
constexpr FeedbackClassification classify_keyframe_request(const InputPacket& p) {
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

struct FeedbackCounters {
    std::atomic<uint64_t> requests{0};       // every type-7 packet
    std::atomic<uint64_t> valid{0};          // classified Valid
    std::atomic<uint64_t> idr_fallbacks{0};  // Valid ones answered by the fallback, suppressed included
};

// Receiver statistics keep precedence over a queued key frame for rtt + 400 ms (else 500 ms).
int64_t stats_keyframe_window(float rtt_ms);

class FeedbackHandler {
public:
    // All three outlive the handler (the session owns them).
    FeedbackHandler(SessionControl& control, RfiPolicy& policy, FeedbackCounters& counters,
                    MonotonicClock clock = monotonic_us);

    void operator()(const InputPacket& packet) { handle(packet); }
    void handle(const InputPacket& packet);

private:
    void on_statistics(const InputPacket& packet);
    void on_keyframe_request(const InputPacket& packet);

    SessionControl& control_;
    RfiPolicy& policy_;
    FeedbackCounters& counters_;
    MonotonicClock clock_;
};

}  // namespace qv
