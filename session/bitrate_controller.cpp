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
constexpr double kLocalQueueEvidenceMs = 10.0;
// Remote queue evidence for the loss trial: the round trip this far above its baseline.
constexpr double kRemoteQueueEvidenceMs = 10.0;
// A loss-only back-off is a trial: loss that stays at kTrialLossShare of its level at the lower
// rate is the link's own.
constexpr double kTrialLossShare = 0.5;
constexpr double kTrialRateShare = 0.5;    // the trial's rate, of the rate before it
constexpr double kMaxTrialLossPct = 20.0;  // more loss than that is congestion, whatever it is
// The link's own loss does not grow when less is sent; loss that does (another flow filling the
// queue at the trial's rate) is congestion.
constexpr double kTrialLossRise = 2.0;
constexpr int64_t kTrialSettleUs = 900'000;  // the queue of before (and a key frame) leave first
constexpr double kSameLimitShare = 0.3;     // a trial at about a confirmed limit is not made again
constexpr int64_t kMinReportWindowUs = 250'000;  // statistics sent more often are pooled
// A raise this recent (or within the window) makes loss in the window the raise's.
// (A queue further on and its token bucket take a couple of seconds to overflow at a small excess.)
constexpr int64_t kRaiseBlameUs = 2'500'000;
// Shares of the estimate to drain at.
constexpr double kDrainShare = 0.85;
constexpr double kStandingDrainShare = 0.7;
constexpr double kUnmeasuredShare = 0.85;  // of the rate sent, when nothing better is known
constexpr double kDrainWithinMs = 1000.0;  // a queue further on goes within this
constexpr double kDeepestDrainShare = 0.5;
constexpr double kLossyPct = 0.5;  // above the link's own: a report that lost to a full queue
constexpr double kBackToShare = 0.97;  // of where the link was last fine, on a first rise
constexpr double kLongRiseMs = 40.0;    // a first rise to this much queue is overuse
// Phase times.
constexpr int64_t kMinDrainUs = 200'000;
constexpr int64_t kMaxLocalDrainUs = 1'500'000;
constexpr int64_t kMaxRemoteDrainUs = 3'000'000;
constexpr int64_t kCleanReportAgeUs = 1'500'000;  // a probe step needs a clean report this fresh
constexpr int64_t kFirstReportWaitUs = 1'500'000;  // the start waits this long for a first report
constexpr int64_t kProbeStepUs = 250'000;
constexpr int64_t kMaxStepUs = 1'000'000;
constexpr int64_t kHoldUs = 1'000'000;  // no probing after a key-frame request or a sender backlog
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

uint32_t floor_for(uint32_t ceiling_kbps) { return std::min(ceiling_kbps, BitrateController::kFloorKbps); }

double start_for(uint32_t ceiling_kbps, uint32_t start_kbps) {
    if (start_kbps > 0) return std::min(start_kbps, ceiling_kbps);
    return std::max(double(floor_for(ceiling_kbps)), BitrateController::kStartShare * ceiling_kbps);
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

BitrateController::BitrateController(uint32_t ceiling_kbps, int64_t now_us, uint32_t start_kbps)
    : ceiling_kbps_(ceiling_kbps),
      floor_kbps_(floor_for(ceiling_kbps)),
      rate_(start_for(ceiling_kbps, start_kbps), ceiling_kbps, floor_for(ceiling_kbps), now_us),
      last_step_us_(now_us),
      report_window_start_us_(now_us) {
    rate_at_window_start_ = rate_.rate_kbps();
}

uint32_t BitrateController::start_kbps_for(uint32_t ceiling_kbps, uint32_t remembered_kbps) {
    return uint32_t(start_for(ceiling_kbps, remembered_kbps) + 0.5);
}

uint32_t BitrateController::carried_kbps() const {
    const double estimate = rate_.estimate_kbps();
    return uint32_t(std::min(estimate > 0 ? estimate : rate_.rate_kbps(), rate_.rate_kbps()) + 0.5);
}

void BitrateController::set_ceiling(uint32_t kbps, int64_t now_us) {
    if (kbps == 0 || kbps == ceiling_kbps_) return;
    ceiling_kbps_ = kbps;
    floor_kbps_ = floor_for(kbps);
    // The estimate of the link stays what it was: the link did not change, the wish did.
    rate_.set_limits(kbps, floor_kbps_, now_us);
    set_cause(Cause::Ceiling);
}

uint32_t BitrateController::update(const RateSignals& s, int64_t now_us) {
    take_counters(s, now_us);
    if (s.reports != reports_seen_) take_report(s, now_us);
    if (s.local_drops != local_drops_seen_) {
        local_drops_seen_ = s.local_drops;
        const double capacity = now_us - local_capacity_at_us_ < kLocalFreshUs ? local_capacity_kbps_ : 0;
        congestion(Cause::LocalDrops, capacity > 0 ? wire_to_encoded(capacity) : 0, now_us);
    } else if (local_queue_congested(now_us)) {
        const double capacity = now_us - local_capacity_at_us_ < kLocalFreshUs ? local_capacity_kbps_ : 0;
        congestion(Cause::LocalQueue, capacity > 0 ? wire_to_encoded(capacity) : 0, now_us);
    }
    step(now_us);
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

bool BitrateController::local_queue_seen(int64_t now_us) const {
    return !local_delays_.empty() && now_us - local_delays_.back().at_us < kLocalFreshUs &&
           local_delays_.back().value >= kLocalQueueEvidenceMs;
}

void BitrateController::take_report(const RateSignals& s, int64_t now_us) {
    // The first report vouches for the second before it: the start's first step is a full one.
    if (reports_seen_ == 0) last_step_us_ = std::min(last_step_us_, now_us - kMaxStepUs);
    reports_seen_ = s.reports;
    const double dt = double(now_us - std::max(last_report_us_, report_window_start_us_));
    window_loss_sum_ += double(s.loss_pct) * std::max(dt, 1.0);
    window_loss_weight_ += std::max(dt, 1.0);
    last_report_us_ = now_us;
    if (s.rtt_ms > 0) trend_.add(now_us, double(s.rtt_ms), double(s.loss_pct) - loss_.base_pct() >= kLossyPct);
    if (now_us - report_window_start_us_ >= kMinReportWindowUs) judge_report(s, now_us);
}

void BitrateController::judge_report(const RateSignals& s, int64_t now_us) {
    const double window_us = double(now_us - report_window_start_us_);
    const double loss = window_loss_weight_ > 0 ? window_loss_sum_ / window_loss_weight_ : s.loss_pct;
    const double sent_kbps = double(encoded_total_ - encoded_at_window_start_) * 8.0 / 1000.0 / (window_us / 1e6);
    const int64_t window_start = report_window_start_us_;
    // The rate went up during the window or just before it: loss now is that raise's.
    const bool rate_rose = rate_.rate_kbps() > rate_at_window_start_ * 1.01 ||
                           (last_raise_us_ != 0 && last_raise_us_ >= window_start - kRaiseBlameUs);
    report_window_start_us_ = now_us;
    encoded_at_window_start_ = encoded_total_;
    rate_at_window_start_ = rate_.rate_kbps();
    window_loss_sum_ = window_loss_weight_ = 0;
    last_report_clean_ = false;

    if (loss_trial_ && window_start >= trial_since_us_ + kTrialSettleUs) {
        judge_trial(loss, now_us);
        if (!loss_trial_ && cause_ == Cause::RandomLoss) return;
    }
    const DelaySignal delay = s.rtt_ms > 0 ? trend_.signal() : DelaySignal::Normal;
    // Loss that goes on in a drain says the drain is not deep enough, as loss after a raise says
    // the raise went too far.
    const bool draining = rate_.state() == RateControl::State::Drain;
    const LossSignal lost = loss_.add(loss, rate_rose || draining);
    const double delivered = sent_kbps * (1.0 - std::clamp(loss, 0.0, 100.0) / 100.0);
    const double remote_queue_ms = trend_.has_samples() && s.rtt_ms > 0 ? std::max(trend_.queue_ms(), 0.0) : 0;
    // A queue that empties does so at the link's pace: what was sent over what the round trip
    // fell by is what the link carries.
    const bool emptying = draining && s.rtt_ms > 0 && trend_.last_rise_ms_per_s() < -trend_.threshold_ms_per_s();
    if (emptying && window_start >= rate_.state_since_us())
        // (The drain's rate, not what was sent, which a key frame after the loss inflates.)
        rate_.refine_estimate(std::min(sent_kbps, rate_.rate_kbps()) / (1.0 + trend_.last_rise_ms_per_s() / 1000.0),
                              trend_.last_ms() - trend_.lowest_ms() < DelayTrend::kMinQueueMs);
    // A queue that rose on a raise and is already long is overuse at once.
    const bool long_rise = delay == DelaySignal::Rising && rate_rose && trend_.queue_ms() >= kLongRiseMs;
    if (delay == DelaySignal::Overuse || long_rise) {
        // The queue grew at the trend's pace: the link carried what was sent over that.
        congestion(Cause::RemoteDelay, delivered / (1.0 + std::max(trend_.last_rise_ms_per_s(), 0.0) / 1000.0), now_us);
        return;
    }
    if (delay == DelaySignal::Rising && lost == LossSignal::None) {
        // A queue that may be starting: back below the rate of the last clean report, a little,
        // so that what did queue leaves; a new path costs only that.
        // Only a raise can have started it; a rate that stood still waits for the next sample.
        if (rate_rose && last_raise_rate_ > 0) {
            const double fine = last_clean_sent_kbps_ > 0 ? std::min(last_clean_sent_kbps_, last_raise_rate_) : last_raise_rate_;
            rate_.back_to(kBackToShare * fine, now_us);
            set_cause(Cause::RemoteDelay);
        }
        return;
    }

    // Loss in a report that began before the drain is the queue of before. Loss the local path
    // already answered is not counted twice.
    const bool before_drain = rate_.state() == RateControl::State::Drain &&
                              window_start < rate_.state_since_us() + kTrialSettleUs;
    const bool answered_locally = last_local_congestion_us_ != 0 && last_local_congestion_us_ >= window_start - kTrialSettleUs;
    // Loss while the queue visibly empties is that queue's tail, not a drain too shallow.
    if (lost == LossSignal::Overuse && !before_drain && !answered_locally && !emptying) {
        // What got through: what was delivered less what filled the queue (when the round trip
        // shows it), else no more than the last clean window carried, unless that was lower
        // than a share of the delivery.
        const double estimate =
            remote_queue_ms > 0 ? delivered / (1.0 + remote_queue_ms / (window_us / 1000.0))
                                : std::min(delivered, std::max(last_clean_sent_kbps_, kUnmeasuredShare * delivered));
        const bool queue_seen = local_queue_seen(now_us) || (trend_.has_samples() && trend_.queue_ms() >= kRemoteQueueEvidenceMs);
        const bool known_limit = confirmed_limit_kbps_ > 0 &&
                                 std::abs(rate_.rate_kbps() - confirmed_limit_kbps_) <= kSameLimitShare * confirmed_limit_kbps_;
        if (!queue_seen && !known_limit && !loss_trial_ && !draining && loss <= kMaxTrialLossPct) {
            // Loss alone: deep enough that congestion loss must go, so what stays is the link's own.
            loss_trial_ = true;
            trial_loss_pct_ = loss;
            trial_since_us_ = now_us;
            if (rate_.overuse(std::min(estimate, rate_.rate_kbps() * kTrialRateShare / kDrainShare), kDrainShare, now_us,
                              false, true)) {
                drain_remote_ = true;
                last_step_us_ = now_us;
                set_cause(Cause::RemoteLoss);
            }
            return;
        }
        congestion(Cause::RemoteLoss, estimate, now_us, true);
        return;
    }
    if (lost != LossSignal::None) return;  // held: no probing on this report
    last_report_clean_ = true;
    if (delay == DelaySignal::Normal) last_clean_sent_kbps_ = sent_kbps;
    // A queue further on has drained once the round trip stops falling.
    const bool queue_gone = s.rtt_ms <= 0 || remote_queue_ms < DelayTrend::kMinQueueMs;
    if (rate_.state() == RateControl::State::Drain && drain_remote_ && delay != DelaySignal::Underuse && queue_gone &&
        !loss_trial_ && now_us - rate_.state_since_us() >= kMinDrainUs)
        end_drain(now_us);
}

void BitrateController::judge_trial(double loss, int64_t now_us) {
    loss_trial_ = false;
    const bool queue_seen = local_queue_seen(now_us) || (trend_.has_samples() && trend_.queue_ms() >= kRemoteQueueEvidenceMs);
    const bool stayed = loss >= kTrialLossShare * trial_loss_pct_ && loss <= kTrialLossRise * trial_loss_pct_ + kLossyPct;
    if (stayed && !queue_seen) {
        // The loss stayed at the lower rate: the link's own. Back to where the rate was.
        loss_.learn_link_loss(loss);
        rate_.undo(now_us);
        last_step_us_ = now_us;
        set_cause(Cause::RandomLoss);
        return;
    }
    confirmed_limit_kbps_ = rate_.estimate_kbps();
}

void BitrateController::congestion(Cause cause, double estimate_kbps, int64_t now_us, bool upper_bound) {
    if (!(estimate_kbps > 0))
        estimate_kbps = std::min(rate_.rate_kbps(), encoded_.kbps() > 0 ? encoded_.kbps() : rate_.rate_kbps()) *
                        kUnmeasuredShare;
    // A standing queue is drained deeper. Not one further on that only loss shows (no round trip):
    // the estimate is then no more than what got through, so kDrainShare of it empties 150 ms of
    // queue there within a second, and a deeper cut only hands the link to the flow that filled it.
    // Unless more than kMaxTrialLossPct was lost: such a report (after the start's jump) mixes the
    // rates before and after, what got through can lie above the link, and a key frame sent into
    // the queue still full is lost and asks for the next.
    const bool many_lost = cause == Cause::RemoteLoss && loss_.excess_pct() > LossDetector::kManyPct;
    const bool standing = cause == Cause::LocalDrops ||
                          (!local_delays_.empty() && local_delays_.back().value >= kLocalStandingMs) ||
                          (many_lost && (trend_.has_samples() || loss_.excess_pct() > kMaxTrialLossPct));
    // Deep enough that the queue there is gone within about a second.
    const double queue_ms = cause == Cause::RemoteLoss || cause == Cause::RemoteDelay ? std::max(trend_.queue_ms(), 0.0) : 0;
    const double share = std::clamp(1.0 - queue_ms / kDrainWithinMs, kDeepestDrainShare,
                                    standing ? kStandingDrainShare : kDrainShare);
    const bool remote = cause == Cause::RemoteDelay || cause == Cause::RemoteLoss;
    if (!rate_.overuse(estimate_kbps, share, now_us, upper_bound, remote)) return;
    last_step_us_ = now_us;
    drain_remote_ = remote;
    if (!drain_remote_) last_local_congestion_us_ = now_us;
    if (drain_remote_) confirmed_limit_kbps_ = estimate_kbps;
    set_cause(cause);
}

// The hold after a drain may lie above the drain's rate: that is a raise too.
void BitrateController::end_drain(int64_t now_us) {
    const double before = rate_.rate_kbps();
    rate_.drained(now_us);
    if (rate_.rate_kbps() > before) {
        last_raise_us_ = now_us;
        last_raise_rate_ = before;
    }
}

void BitrateController::step(int64_t now_us) {
    const int64_t in_state = now_us - rate_.state_since_us();
    if (rate_.state() == RateControl::State::Drain) {
        if (in_state < kMinDrainUs) return;
        const bool local_recent = !local_delays_.empty() && now_us - local_delays_.back().at_us < kLocalFreshUs;
        const bool drained = !drain_remote_ && local_recent && local_delays_.back().value < kLocalDrainedMs;
        const int64_t longest = drain_remote_ ? kMaxRemoteDrainUs : kMaxLocalDrainUs;
        if (loss_trial_ || (!drained && in_state < longest)) return;
        end_drain(now_us);
        return;
    }
    try_probe(now_us);
}

void BitrateController::try_probe(int64_t now_us) {
    // (The start's key frame and first backlog do not hold its ramp.)
    const bool held = now_us < hold_until_us_ && rate_.state() != RateControl::State::Start;
    if (now_us - last_step_us_ < kProbeStepUs || held) return;
    if (!rate_.probe_due(now_us)) return;
    // While the launcher reports, a step needs its latest report, a fresh one, to be clean. At
    // the start, a first report is waited for a while. Above what the link is known to carry (or
    // with nothing known), where a queue further on may build, one step per report.
    if (reports_seen_ == 0 && rate_.state() == RateControl::State::Start && now_us - last_step_us_ < kFirstReportWaitUs &&
        last_raise_us_ == 0)
        return;
    if (reports_seen_ > 0 && (!last_report_clean_ || now_us - last_report_us_ > kCleanReportAgeUs)) return;
    // A limit on this PC's own uplink shows in the transmit stamps of every frame, so probing
    // past it needs no report.
    const bool above_known = rate_.estimate_kbps() <= 0 || rate_.rate_kbps() >= rate_.estimate_kbps();
    const bool local_limit = rate_.estimate_kbps() > 0 && !drain_remote_;
    if (reports_seen_ > 0 && above_known && !local_limit && last_report_us_ <= last_step_us_) return;
    const double seconds = double(std::min(now_us - last_step_us_, kMaxStepUs)) / 1e6;
    const double before = rate_.rate_kbps();
    rate_.grow(seconds, encoded_.kbps(), now_us);
    last_step_us_ = now_us;
    if (rate_.rate_kbps() > before) {
        last_raise_us_ = now_us;
        last_raise_rate_ = before;
        set_cause(Cause::Probe);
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
        rate_before_silence_kbps_ = rate_.rate_kbps();
        last_decay_us_ = now_us;
    }
    if (silent < kSilenceDecayAfterUs || now_us - last_decay_us_ < kSilenceDecayUs) return;
    last_decay_us_ = now_us;
    const double lowest = rate_before_silence_kbps_ * kSilenceLowestShare;
    if (rate_.rate_kbps() <= lowest) return;
    rate_.decay(kSilenceDecay, lowest, now_us);
    set_cause(Cause::FeedbackLost);
}

double BitrateController::wire_share() const {
    const double encoded = encoded_.kbps(), wire = wire_.kbps();
    return std::max(encoded > 0 && wire > 0 ? wire / encoded : kDefaultWireShare, 1.0);
}

double BitrateController::wire_to_encoded(double wire_kbps) const { return wire_kbps / wire_share(); }

uint32_t BitrateController::link_capacity_wire_kbps() const {
    return uint32_t(rate_.estimate_kbps() * wire_share() + 0.5);
}

uint32_t BitrateController::pacing_kbps(uint32_t bitrate_kbps) const {
    const double link = rate_.estimate_kbps() * wire_share();
    if (!(link > 0)) return uint32_t(kPacingShare * bitrate_kbps + 0.5);
    return uint32_t(std::max(link, kLeastPacingShare * bitrate_kbps * wire_share()) + 0.5);
}

const char* bitrate_cause_text(BitrateController::Cause cause) {
    using Cause = BitrateController::Cause;
    switch (cause) {
        case Cause::None: return "start";
        case Cause::LocalQueue: return "the local send queue grew";
        case Cause::LocalDrops: return "a local queue dropped datagrams";
        case Cause::RemoteDelay: return "the launcher's round trip kept growing";
        case Cause::RemoteLoss: return "the launcher lost datagrams";
        case Cause::RandomLoss: return "the loss is the link's own, not congestion";
        case Cause::Probe: return "probing for more";
        case Cause::Ceiling: return "the launcher's bitrate changed";
        case Cause::FeedbackLost: return "the launcher's statistics stopped";
    }
    return "?";
}

uint32_t next_bitrate_level(uint32_t applied_kbps, uint32_t ceiling_kbps) {
    uint32_t next = ceiling_kbps;
    for (const double share : kBitrateLevels) {
        const uint32_t level = uint32_t(share * ceiling_kbps + 0.5);
        if (level > applied_kbps) next = level;
    }
    return next;
}

uint32_t bitrate_level_for(uint32_t applied_kbps, uint32_t target_kbps, uint32_t ceiling_kbps, uint32_t floor_kbps,
                           std::chrono::microseconds since_last_change, std::chrono::microseconds target_above_since) {
    uint32_t below = std::min(floor_kbps, ceiling_kbps);  // the highest level at or below the target
    for (const double share : kBitrateLevels) {
        const uint32_t level = std::max(uint32_t(share * ceiling_kbps + 0.5), std::min(floor_kbps, ceiling_kbps));
        if (level <= target_kbps) {
            below = level;
            break;
        }
    }
    if (applied_kbps == 0) return below;
    if (applied_kbps > ceiling_kbps) return below;
    if (target_kbps < applied_kbps) return since_last_change >= std::chrono::seconds(1) ? below : applied_kbps;
    const uint32_t next = next_bitrate_level(applied_kbps, ceiling_kbps);
    if (next > applied_kbps && double(target_kbps) >= 1.1 * double(next) && target_above_since >= kLevelUpAfter &&
        since_last_change >= kLevelUpAfter)
        return next;
    if (next > applied_kbps && target_kbps >= ceiling_kbps && next == ceiling_kbps && target_above_since >= kLevelUpAfter &&
        since_last_change >= kLevelUpAfter)
        return next;  // the top level needs no 10 % above it: the target cannot pass the ceiling
    return applied_kbps;
}

uint32_t picture_needs_kbps(uint32_t width, uint32_t height, uint32_t fps) {
    constexpr double kFullHd60Kbps = 5000;
    const double share = double(width) * height * fps / (1920.0 * 1080.0 * 60.0);
    return uint32_t(kFullHd60Kbps * share + 0.5);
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
