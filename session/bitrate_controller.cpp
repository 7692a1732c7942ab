#include "session/bitrate_controller.h"

#include <algorithm>
#include <cmath>

namespace qv {
namespace {

// Local send path: a queue that holds above kLocalQueueMs over kLocalWindowUs and would not be
// gone within kLocalDrainLimitS at the pace it shrinks means the link is full. A key frame's
// queue shrinks frame by frame and is left alone.
constexpr double kLocalQueueMs = 6.0;
constexpr double kLocalDrainLimitS = 1.0;
constexpr double kLocalStandingMs = 40.0;  // a queue this long is drained deeper
constexpr double kLocalDrainedMs = 3.0;
constexpr int64_t kLocalWindowUs = 70'000;
constexpr size_t kLocalMinSamples = 3;
constexpr int64_t kLocalKeepUs = 200'000;
constexpr int64_t kLocalFreshUs = 1'000'000;  // local figures older than this are not used
// The launcher's round trip above its lowest of the last kRttWindowUs, the lower of the last two
// (one round trip a second from the launcher's pings: a single late one is jitter), against a
// threshold that grows with the link's jitter.
constexpr double kRemoteQueueMs = 30.0;
constexpr double kRemoteStandingMs = 60.0;
constexpr double kJitterMargin = 3.0;
constexpr double kSpreadWeight = 0.2;
constexpr double kRemoteQueueEvidenceMs = 10.0;
constexpr int64_t kRttWindowUs = 20'000'000;
// Loss: congestion from kLossCongestionPct on, and kLossMarginPct above the loss the link shows
// at any rate. A loss-only back-off is a trial: loss that stays at kTrialLossShare of its level
// at the lower rate is the link's own.
constexpr double kLossCongestionPct = 5.0;
constexpr double kLossMarginPct = 3.0;
constexpr double kBaseLossWeight = 0.1;
constexpr double kTrialLossShare = 0.7;
constexpr double kTrialRateShare = 0.5;  // the trial's rate, of the rate before it at most
constexpr double kMaxTrialLossPct = 20.0;  // more loss than that is congestion, whatever it is
constexpr int64_t kTrialSettleUs = 900'000;  // the queue of before (and a key frame) leave first
constexpr int64_t kMinReportWindowUs = 250'000;  // statistics sent more often are pooled
// Rates, as shares of the capacity the link showed at its congestion.
constexpr double kDrainShare = 0.8;
constexpr double kStandingDrainShare = 0.7;
constexpr double kCruiseShare = 0.9;
constexpr double kUnmeasuredLinkShare = 0.85;  // of the rate sent, when no capacity was measured
// Phase times.
constexpr int64_t kMinDrainUs = 200'000;
constexpr int64_t kMaxLocalDrainUs = 1'500'000;
constexpr int64_t kMaxRemoteDrainUs = 3'000'000;
constexpr int64_t kCruiseUs = 2'000'000;
constexpr int64_t kLongCruiseUs = 4'000'000;  // after a probe that failed where the one before did
constexpr double kSameLinkShare = 0.15;       // capacities this close are the same limit
constexpr int64_t kCleanReportAgeUs = 1'500'000;  // a probe step needs a clean report this fresh
constexpr int64_t kProbeStepUs = 500'000;
constexpr int64_t kMaxStepUs = 1'500'000;
constexpr int64_t kHoldUs = 1'000'000;  // no probing after a key-frame request or a sender backlog
// Probing growth per second: far below the known capacity (back to where the link was fine),
// near it, up to kForgetShare above it, and beyond (the limit has gone).
constexpr double kRecoveryShare = 0.8;
constexpr double kGrowthRecovery = 0.25;
constexpr double kGrowthBelow = 0.10;
constexpr double kGrowthNear = 0.16;
constexpr double kGrowthBeyond = 0.30;
constexpr double kForgetShare = 1.5;
// The encoder may send less than it is allowed (a calm picture): a probe then stops at this much
// above what it really sends, and an old limit is gone only once that much more than it was sent.
constexpr double kAppLimitedShare = 1.5;
constexpr double kSentForgetShare = 1.25;
// Loss in a report that began this soon after the local path's own congestion is that congestion's.
constexpr int64_t kLocalAnswerUs = 500'000;
// The launcher's statistics that stop: no probing after kSilenceHoldUs, then kSilenceDecay every
// kSilenceDecayUs, to kSilenceLowestShare of the rate before at the lowest.
constexpr int64_t kSilenceHoldUs = 3'000'000;
constexpr int64_t kSilenceDecayAfterUs = 6'000'000;
constexpr int64_t kSilenceDecayUs = 2'000'000;
constexpr double kSilenceDecay = 0.85;
constexpr double kSilenceLowestShare = 0.6;
// Overhead of the repair packets, headers and tags when nothing was sent yet to measure it.
constexpr double kDefaultWireShare = 1.16;
constexpr int64_t kRateWindowUs = 1'000'000;

uint32_t floor_for(uint32_t ceiling_kbps) {
    const uint32_t share = uint32_t(double(ceiling_kbps) * BitrateController::kFloorShare);
    return std::min(ceiling_kbps, std::max(share, BitrateController::kMinFloorKbps));
}

}  // namespace

void BitrateController::RateWindow::add(int64_t at_us, uint64_t total) {
    samples_.push_back({at_us, double(total)});
    while (samples_.size() > 2 && at_us - samples_[1].at_us >= kRateWindowUs) samples_.pop_front();
}

double BitrateController::RateWindow::kbps() const {
    if (samples_.size() < 2) return 0;
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    const int64_t span = last.at_us - first.at_us;
    return span > 0 ? (last.value - first.value) * 8.0 / 1000.0 / (double(span) / 1e6) : 0;
}

BitrateController::BitrateController(uint32_t ceiling_kbps, int64_t now_us)
    : ceiling_kbps_(ceiling_kbps),
      floor_kbps_(floor_for(ceiling_kbps)),
      rate_kbps_(ceiling_kbps),
      phase_since_us_(now_us),
      last_step_us_(now_us),
      report_window_start_us_(now_us) {}

void BitrateController::set_ceiling(uint32_t kbps, int64_t now_us) {
    if (kbps == 0 || kbps == ceiling_kbps_) return;
    ceiling_kbps_ = kbps;
    floor_kbps_ = floor_for(kbps);
    if (rate_kbps_ > kbps || phase_ == Phase::Ceiling) {
        set_rate(kbps, Cause::Ceiling);
    } else {
        set_rate(rate_kbps_, Cause::Ceiling);  // still inside the new limits
    }
    if (link_kbps_ >= kbps) link_kbps_ = 0;  // the link carried more than is now wanted
    if (phase_ == Phase::Probe && rate_kbps_ >= kbps) {
        phase_ = Phase::Ceiling;
        phase_since_us_ = now_us;
    }
}

uint32_t BitrateController::update(const RateSignals& s, int64_t now_us) {
    take_counters(s, now_us);
    if (s.reports != reports_seen_) {
        reports_seen_ = s.reports;
        const double dt = double(now_us - std::max(last_report_us_, report_window_start_us_));
        window_loss_sum_ += double(s.loss_pct) * std::max(dt, 1.0);
        window_loss_weight_ += std::max(dt, 1.0);
        last_report_us_ = now_us;
        if (now_us - report_window_start_us_ >= kMinReportWindowUs) judge_report(s, now_us);
    }
    if (s.local_drops != local_drops_seen_) {
        local_drops_seen_ = s.local_drops;
        const double capacity = now_us - local_capacity_at_us_ < kLocalFreshUs ? local_capacity_kbps_ : 0;
        congestion(Cause::LocalDrops, capacity > 0 ? wire_to_encoded(capacity) : 0, now_us);
    } else if (local_queue_congested(now_us)) {
        const double capacity = now_us - local_capacity_at_us_ < kLocalFreshUs ? local_capacity_kbps_ : 0;
        congestion(Cause::LocalQueue, capacity > 0 ? wire_to_encoded(capacity) : 0, now_us);
    }
    step_phase(now_us);
    feedback_timeout(now_us);
    return target_kbps();
}

void BitrateController::take_counters(const RateSignals& s, int64_t now_us) {
    encoded_.add(now_us, s.encoded_bytes);
    wire_.add(now_us, s.wire_bytes);
    encoded_total_ = s.encoded_bytes;
    if (s.local_delay_samples != local_delay_samples_seen_) {
        local_delay_samples_seen_ = s.local_delay_samples;
        local_delays_.push_back({now_us, s.local_delay_ms});
    }
    while (!local_delays_.empty() && now_us - local_delays_.front().at_us > kLocalKeepUs) local_delays_.pop_front();
    if (s.local_capacity_samples != local_capacity_samples_seen_) {
        local_capacity_samples_seen_ = s.local_capacity_samples;
        local_capacity_kbps_ = s.local_capacity_kbps;
        local_capacity_at_us_ = now_us;
    }
    if (s.keyframe_requests != keyframe_requests_seen_) {
        keyframe_requests_seen_ = s.keyframe_requests;
        hold_until_us_ = std::max(hold_until_us_, now_us + kHoldUs);
    }
    // The sender behind: its frames are not leaving at the pace they are made.
    const bool backlog = s.send_slots > 0 && s.frames_in_flight * 2 > s.send_slots;
    if (s.frames_dropped != frames_dropped_seen_ || backlog) {
        frames_dropped_seen_ = s.frames_dropped;
        hold_until_us_ = std::max(hold_until_us_, now_us + kHoldUs);
    }
}

bool BitrateController::local_queue_congested(int64_t now_us) const {
    if (local_delays_.empty()) return false;
    size_t n = 0;
    double lowest = 1e9;
    const Sample* oldest = nullptr;
    for (const Sample& sample : local_delays_) {
        if (now_us - sample.at_us > kLocalWindowUs) continue;
        if (!oldest) oldest = &sample;
        lowest = std::min(lowest, sample.value);
        ++n;
    }
    if (n < kLocalMinSamples || lowest < kLocalQueueMs) return false;
    const Sample& newest = local_delays_.back();
    const double span_s = double(newest.at_us - oldest->at_us) / 1e6;
    const double shrink_per_s = span_s > 0 ? (oldest->value - newest.value) / span_s : 0;
    return shrink_per_s <= 0 || newest.value / shrink_per_s > kLocalDrainLimitS;
}

void BitrateController::judge_report(const RateSignals& s, int64_t now_us) {
    const double window_us = double(now_us - report_window_start_us_);
    const double loss = window_loss_weight_ > 0 ? window_loss_sum_ / window_loss_weight_ : s.loss_pct;
    const double sent_kbps = double(encoded_total_ - encoded_at_window_start_) * 8.0 / 1000.0 / (window_us / 1e6);
    const int64_t window_start = report_window_start_us_;
    report_window_start_us_ = now_us;
    encoded_at_window_start_ = encoded_total_;
    window_loss_sum_ = window_loss_weight_ = 0;

    double queue_ms = -1;
    double rtt_rise_ms = 0;
    if (s.rtt_ms > 0) {
        const double rtt = double(s.rtt_ms);
        if (previous_rtt_ms_ > 0) rtt_rise_ms = rtt - previous_rtt_ms_;
        // The jitter, from calm reports only: a queue that fills or drains is no jitter.
        const bool calm = phase_ != Phase::Drain && last_report_clean_;
        if (previous_rtt_ms_ > 0 && calm)
            rtt_spread_ms_ += kSpreadWeight * (std::min(std::abs(rtt_rise_ms), 2.0 * kRemoteQueueMs) - rtt_spread_ms_);
        const double recent = previous_rtt_ms_ > 0 ? std::min(rtt, previous_rtt_ms_) : rtt;
        previous_rtt_ms_ = rtt;
        rtts_.push_back({now_us, rtt});
        while (now_us - rtts_.front().at_us > kRttWindowUs) rtts_.pop_front();
        double lowest = rtts_.front().value;
        for (const Sample& r : rtts_) lowest = std::min(lowest, r.value);
        queue_ms = recent - lowest;
    }
    last_report_clean_ = false;
    const bool queue_rising = queue_ms >= 0 && last_queue_ms_ >= 0 && queue_ms >= last_queue_ms_;
    last_queue_ms_ = queue_ms;
    const double queue_threshold = std::max(kRemoteQueueMs, kJitterMargin * rtt_spread_ms_);
    const double standing_threshold = std::max(kRemoteStandingMs, 2.0 * queue_threshold);
    const bool local_recent = !local_delays_.empty() && now_us - local_delays_.back().at_us < kLocalFreshUs;
    const bool local_queue = local_recent && local_delays_.back().value >= kRemoteQueueEvidenceMs;
    const bool queue_evidence = queue_ms >= kRemoteQueueEvidenceMs || local_queue;
    const double delivered_kbps = sent_kbps * (1.0 - std::clamp(loss, 0.0, 100.0) / 100.0);

    if (loss_trial_ && window_start >= trial_since_us_ + kTrialSettleUs) {
        loss_trial_ = false;
        if (loss >= kTrialLossShare * trial_loss_pct_ && !queue_evidence) {
            // The loss stayed at the lower rate: the link's own. Back to where the rate was.
            base_loss_pct_ = std::max(base_loss_pct_, loss);
            link_kbps_ = trial_link_kbps_;
            phase_ = trial_phase_;
            phase_since_us_ = now_us;
            last_step_us_ = now_us;
            set_rate(trial_rate_kbps_, Cause::RandomLoss);
            return;
        }
    }
    // Above the lowest round trip and growing, far above it, or a jump since the last one (a
    // queue that builds before the lowest round trip was ever seen).
    const bool delay_congested = queue_ms >= standing_threshold ||
                                 (queue_ms >= queue_threshold && queue_rising) || rtt_rise_ms >= queue_threshold;
    const bool loss_congested = loss >= kLossCongestionPct && loss - base_loss_pct_ >= kLossMarginPct;
    if (delay_congested) {
        congestion(Cause::RemoteDelay, delivered_kbps * 0.95, now_us);
        return;
    }
    // Loss in a report that began before the drain is the queue of before; one that began after
    // it says the drain is not deep enough. Loss the local path already answered is not counted twice.
    const bool before_drain = phase_ == Phase::Drain && window_start < phase_since_us_ + kTrialSettleUs;
    const bool answered_locally = last_local_congestion_us_ != 0 && last_local_congestion_us_ >= window_start - kLocalAnswerUs;
    if (loss_congested && answered_locally) return;
    if (loss_congested && !before_drain) {
        if (!queue_evidence && loss <= kMaxTrialLossPct) {
            // Loss alone: deep enough that congestion loss must go, so what stays is the link's own.
            loss_trial_ = true;
            trial_rate_kbps_ = rate_kbps_;
            trial_link_kbps_ = link_kbps_;
            trial_phase_ = phase_;
            trial_loss_pct_ = loss;
            trial_since_us_ = now_us;
            congestion(Cause::RemoteLoss, std::min(delivered_kbps, rate_kbps_ * kTrialRateShare / kDrainShare), now_us);
            return;
        }
        congestion(Cause::RemoteLoss, delivered_kbps, now_us);
        return;
    }
    if (loss_congested) return;
    base_loss_pct_ += kBaseLossWeight * (loss - base_loss_pct_);
    last_report_clean_ = true;
    // A queue further on has drained once the round trip stops falling.
    const bool drained = !(rtt_rise_ms < -std::max(5.0, rtt_spread_ms_));
    if (phase_ == Phase::Drain && drain_remote_ && drained && !loss_trial_ && now_us - phase_since_us_ >= kMinDrainUs) {
        phase_ = Phase::Cruise;
        phase_since_us_ = now_us;
        set_rate(link_kbps_ * kCruiseShare, cause_);
    }
}

void BitrateController::congestion(Cause cause, double link_kbps, int64_t now_us) {
    if (phase_ == Phase::Drain && now_us - phase_since_us_ < kMinDrainUs) return;  // just backed off
    if (!(link_kbps > 0)) link_kbps = std::min(rate_kbps_, encoded_.kbps() > 0 ? encoded_.kbps() : rate_kbps_) *
                                      kUnmeasuredLinkShare;
    // A probe that ends where the last one did: the limit stands, so the next waits longer.
    if (phase_ == Phase::Probe)
        probe_failed_again_ = failed_probe_link_kbps_ > 0 &&
                              std::abs(link_kbps - failed_probe_link_kbps_) <= kSameLinkShare * failed_probe_link_kbps_;
    if (phase_ == Phase::Probe) failed_probe_link_kbps_ = link_kbps;
    link_kbps_ = phase_ == Phase::Drain && link_kbps_ > 0 ? std::min(link_kbps_, link_kbps) : link_kbps;
    const bool standing = cause == Cause::LocalDrops ||
                          (!local_delays_.empty() && local_delays_.back().value >= kLocalStandingMs);
    const double drain = link_kbps_ * (standing ? kStandingDrainShare : kDrainShare);
    phase_ = Phase::Drain;
    phase_since_us_ = now_us;
    last_step_us_ = now_us;
    drain_remote_ = cause == Cause::RemoteDelay || cause == Cause::RemoteLoss;
    if (!drain_remote_) last_local_congestion_us_ = now_us;
    set_rate(std::min(rate_kbps_, drain), cause);
}

void BitrateController::step_phase(int64_t now_us) {
    const int64_t in_phase = now_us - phase_since_us_;
    const bool local_recent = !local_delays_.empty() && now_us - local_delays_.back().at_us < kLocalFreshUs;
    switch (phase_) {
        case Phase::Ceiling:
            return;
        case Phase::Drain: {
            if (in_phase < kMinDrainUs) return;
            const bool drained = !drain_remote_ && local_recent && local_delays_.back().value < kLocalDrainedMs;
            const int64_t longest = drain_remote_ ? kMaxRemoteDrainUs : kMaxLocalDrainUs;
            if (!drained && in_phase < longest) return;
            phase_ = Phase::Cruise;
            phase_since_us_ = now_us;
            set_rate(link_kbps_ * kCruiseShare, cause_);
            return;
        }
        case Phase::Cruise:
            if (in_phase < (probe_failed_again_ ? kLongCruiseUs : kCruiseUs) || now_us < hold_until_us_) return;
            phase_ = Phase::Probe;
            phase_since_us_ = now_us;
            last_step_us_ = now_us;
            return;
        case Phase::Probe:
            probe(now_us);
            return;
    }
}

void BitrateController::probe(int64_t now_us) {
    if (now_us - last_step_us_ < kProbeStepUs || now_us < hold_until_us_) return;
    // While the launcher reports, a step needs its latest report, a fresh one, to be clean; above
    // the known capacity, where a queue further on may build, one that came after the last step.
    if (reports_seen_ > 0 && (!last_report_clean_ || now_us - last_report_us_ > kCleanReportAgeUs)) return;
    const bool above_known = link_kbps_ == 0 || rate_kbps_ >= link_kbps_;
    if (reports_seen_ > 0 && above_known && last_report_us_ <= last_step_us_) return;
    const double sent = encoded_.kbps();
    if (sent > 0 && rate_kbps_ >= kAppLimitedShare * sent) return;  // more allowance tells nothing
    const double seconds = double(std::min(now_us - last_step_us_, kMaxStepUs)) / 1e6;
    double growth = kGrowthBeyond;
    if (link_kbps_ > 0 && rate_kbps_ < link_kbps_ * kRecoveryShare) growth = kGrowthRecovery;
    else if (link_kbps_ > 0 && rate_kbps_ < link_kbps_) growth = kGrowthBelow;
    else if (link_kbps_ > 0 && rate_kbps_ < link_kbps_ * kForgetShare) growth = kGrowthNear;
    last_step_us_ = now_us;
    set_rate(rate_kbps_ * std::pow(1.0 + growth, seconds), Cause::Probe);
    if (link_kbps_ > 0 && (rate_kbps_ >= link_kbps_ * kForgetShare && sent >= link_kbps_ * kSentForgetShare)) {
        link_kbps_ = 0;  // that limit has gone
        probe_failed_again_ = false;
        failed_probe_link_kbps_ = 0;
    }
    if (rate_kbps_ >= ceiling_kbps_) {
        link_kbps_ = 0;
        phase_ = Phase::Ceiling;
        phase_since_us_ = now_us;
    }
}

void BitrateController::feedback_timeout(int64_t now_us) {
    if (reports_seen_ == 0) return;
    const int64_t silent = now_us - last_report_us_;
    if (silent < kSilenceHoldUs) {
        rate_before_silence_kbps_ = 0;
        return;
    }
    if (rate_before_silence_kbps_ == 0) {
        rate_before_silence_kbps_ = rate_kbps_;
        last_decay_us_ = now_us;
    }
    if (silent < kSilenceDecayAfterUs || now_us - last_decay_us_ < kSilenceDecayUs) return;
    last_decay_us_ = now_us;
    const double lowest = rate_before_silence_kbps_ * kSilenceLowestShare;
    if (rate_kbps_ <= lowest) return;
    set_rate(std::max(rate_kbps_ * kSilenceDecay, lowest), Cause::FeedbackLost);
    if (phase_ == Phase::Ceiling || phase_ == Phase::Probe) {
        phase_ = Phase::Cruise;
        phase_since_us_ = now_us;
    }
    if (link_kbps_ == 0) link_kbps_ = rate_before_silence_kbps_;
}

double BitrateController::wire_to_encoded(double wire_kbps) const {
    const double encoded = encoded_.kbps(), wire = wire_.kbps();
    const double share = encoded > 0 && wire > 0 ? wire / encoded : kDefaultWireShare;
    return wire_kbps / std::max(share, 1.0);
}

void BitrateController::set_rate(double kbps, Cause cause) {
    rate_kbps_ = std::clamp(kbps, double(floor_kbps_), double(ceiling_kbps_));
    cause_ = cause;
}

const char* bitrate_cause_text(BitrateController::Cause cause) {
    using Cause = BitrateController::Cause;
    switch (cause) {
        case Cause::None: return "start";
        case Cause::LocalQueue: return "the local send queue grew";
        case Cause::LocalDrops: return "a local queue dropped datagrams";
        case Cause::RemoteDelay: return "the launcher's round trip grew";
        case Cause::RemoteLoss: return "the launcher lost datagrams";
        case Cause::RandomLoss: return "the loss is the link's own, not congestion";
        case Cause::Probe: return "probing for more";
        case Cause::Ceiling: return "the launcher's bitrate changed";
        case Cause::FeedbackLost: return "the launcher's statistics stopped";
    }
    return "?";
}

bool bitrate_change_worth_it(uint32_t applied_kbps, uint32_t target_kbps, uint32_t ceiling_kbps,
                             bool change_costs_keyframe, std::chrono::microseconds since_last_change) {
    if (target_kbps == applied_kbps || applied_kbps == 0) return target_kbps != applied_kbps;
    if (applied_kbps > ceiling_kbps && target_kbps < applied_kbps) return true;
    const double step = std::abs(double(target_kbps) - double(applied_kbps)) / double(applied_kbps);
    if (change_costs_keyframe) return step >= 0.10 && since_last_change >= std::chrono::seconds(1);
    return step >= 0.02;
}

}  // namespace qv
