#include "session/frame_loop.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/clock.h"
#include "core/log.h"
#include "encode/video_encoder.h"
#include "net/encryption.h"
#include "net/slot_sealer.h"
#include "net/udp_sender.h"
#include "session/board_updates.h"
#include "session/end_reason.h"
#include "session/session_control.h"

namespace qv {
namespace {

// Stops the send thread however the loop is left, after the frames already handed over.
struct SendThreadRun {
    explicit SendThreadRun(FrameSendQueue& queue) : queue(queue) { queue.start(); }
    ~SendThreadRun() { queue.stop(); }
    FrameSendQueue& queue;
};

// The frame's wake-up is a deadline: the default 50 µs of timer slack would make every one late
// by that much. The thread's own slack comes back when the loop ends.
class TightTimerSlack {
public:
    static constexpr unsigned long kSlackNs = 1000;
    TightTimerSlack() : saved_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) { prctl(PR_SET_TIMERSLACK, kSlackNs); }
    ~TightTimerSlack() {
        if (saved_ > 0) prctl(PR_SET_TIMERSLACK, (unsigned long)saved_);
    }
    TightTimerSlack(const TightTimerSlack&) = delete;
    TightTimerSlack& operator=(const TightTimerSlack&) = delete;

private:
    int saved_;
};

}  // namespace

FrameLoop::FrameLoop(FrameLoopParts parts, FrameLoopHooks hooks, uint32_t fps, uint32_t bitrate_kbps,
                     int64_t start_ns, bool adaptive_bitrate, uint32_t start_kbps)
    : parts_(parts),
      hooks_(std::move(hooks)),
      start_ns_(start_ns),
      pacer_(fps, start_ns),
      send_queue_(parts.sender, send_slots_for(fps), frame_send_window_us(fps)),
      last_screen_ns_(start_ns),
      last_platform_ns_(start_ns),
      applied_kbps_(bitrate_kbps),
      logged_kbps_(bitrate_kbps),
      lowest_kbps_(bitrate_kbps),
      fps_(fps),
      kbps_since_ns_(start_ns) {
    picture_.accept_lent = true;  // the encoder reads the pixels only, never alpha
    if (!hooks_.now_ns) hooks_.now_ns = monotonic_ns;
    if (!hooks_.sleep_until) hooks_.sleep_until = sleep_until_ns;
    if (adaptive_bitrate) {
        // The encoder was opened at the start given, else at the ceiling: the controller starts there.
        controller_.emplace(bitrate_kbps, start_ns / 1000, start_kbps > 0 ? start_kbps : bitrate_kbps);
        if (start_kbps > 0) applied_kbps_ = logged_kbps_ = lowest_kbps_ = std::min(start_kbps, bitrate_kbps);
        // How long each frame waits on its way out of this PC: the first sign of a full uplink.
        parts_.sender.enable_send_stamps();
    }
}

bool FrameLoop::open_stage_log(const std::string& path) {
    if (!stage_log_.open(path)) return false;
    send_queue_.set_sent_hook([this](const FrameSlot& slot, int64_t first_us, int64_t last_us) {
        stage_log_.write(slot, first_us, last_us);
    });
    return true;
}

std::string FrameLoop::run() {
    TightTimerSlack slack;
    SendThreadRun sending(send_queue_);
    std::string reason;
    for (;;) {
        if (hooks_.should_end && hooks_.should_end()) return "";
        if (check_presence(reason) == Step::Leave) return reason;
        take_requests(hooks_.now_ns());
        if (controller_) adapt_bitrate(hooks_.now_ns());
        wait_for_due_time();
        bool have_output = false;
        if (capture_and_encode(reason, have_output) == Step::Leave) return reason;
        if (!have_output) continue;
        if (!send_encoded()) continue;
        ++frame_number_;
        ++frames_sent_;
        int64_t now = hooks_.now_ns();
        publish_screen_stats(now);
        publish_platform_stats(now);
    }
}

FrameLoop::Step FrameLoop::check_presence(std::string& reason) {
    if (!hooks_.launcher_connected || hooks_.launcher_connected()) return Step::Next;
    if (!hooks_.hold_for_reconnect) return Step::Leave;
    reason = hooks_.hold_for_reconnect();
    if (!reason.empty()) return Step::Leave;
    // Back under new keys: the launcher's decoder needs a key frame, and the frame is due now.
    parts_.encoder.force_idr.store(true);
    pacer_.restart(hooks_.now_ns());
    return Step::Next;
}

void FrameLoop::take_requests(int64_t now_ns) {
    bool requested = parts_.control.idr_requested.exchange(false);
    if (requested) ++keyframe_requests_;
    if (keyframes_.poll(requested, now_ns)) parts_.encoder.force_idr.store(true);

    uint32_t kbps = parts_.control.pending_bitrate_kbps.exchange(0);
    if (kbps == 0) return;
    if (controller_) {
        // The launcher's bitrate is the ceiling the link's rate stays under.
        QV_LOG_DEBUG("Session: ceiling %u → %u kbps (phase %s)", controller_->ceiling_kbps(), kbps,
                     rate_state_text(controller_->state()));
        controller_->set_ceiling(kbps, now_ns / 1000);
        return;
    }
    // The pacing budget must follow a successful change, or a raised bitrate would be
    // throttled to 1.5x the old one and the stream would stall.
    if (parts_.encoder.reconfigure_bitrate(kbps)) {
        parts_.sender.set_pacing_rate(kbps * 1500u);
        applied_kbps_ = kbps;
    }
}

void FrameLoop::set_picture(uint32_t width, uint32_t height) {
    picture_needs_kbps_ = picture_needs_kbps(width, height, fps_);
}

// A backend whose change costs a key frame or a re-open moves between levels; libx264 follows.
uint32_t FrameLoop::choose_bitrate(uint32_t target, int64_t now_ns) {
    using std::chrono::microseconds;
    const auto since_change = microseconds((now_ns - applied_at_ns_) / 1000);
    if (parts_.encoder.bitrate_change() == BitrateChange::InPlace)
        return bitrate_change_worth_it(applied_kbps_, target, controller_->ceiling_kbps(), false, since_change)
                   ? target
                   : applied_kbps_;
    const uint32_t next = next_bitrate_level(applied_kbps_, controller_->ceiling_kbps());
    const bool above = double(target) >= (next == controller_->ceiling_kbps() ? double(next) : 1.1 * double(next));
    if (!above) target_above_since_ns_ = 0;
    if (above && target_above_since_ns_ == 0) target_above_since_ns_ = now_ns;
    const auto above_for = microseconds(above ? (now_ns - target_above_since_ns_) / 1000 : 0);
    return bitrate_level_for(applied_kbps_, target, controller_->ceiling_kbps(), controller_->floor_kbps(),
                             since_change, above_for);
}

// Below what the picture needs the player sees a softer picture: the owner is told once per dip.
void FrameLoop::note_picture_short(int64_t now_ns) {
    (void)now_ns;
    if (picture_needs_kbps_ == 0) return;
    const bool shorter = applied_kbps_ < picture_needs_kbps_;
    if (shorter == picture_short_) return;
    picture_short_ = shorter;
    board_picture_short(shorter ? picture_needs_kbps_ : 0);
    if (shorter)
        QV_LOG_INFO("Session: the player's link carries %u kbps, less than this picture needs (about %u kbps): it looks softer until the link gives more",
                    applied_kbps_, picture_needs_kbps_);
    else
        QV_LOG_INFO("Session: the bitrate is back at %u kbps, what this picture needs", applied_kbps_);
}

void FrameLoop::adapt_bitrate(int64_t now_ns) {
    RateSignals s;
    s.reports = parts_.control.receiver_reports.load();
    s.loss_pct = parts_.control.packet_loss_pct.load();
    s.rtt_ms = parts_.control.rtt_ms.load();
    s.keyframe_requests = keyframe_requests_;
    s.encoded_bytes = encoded_bytes_;
    s.wire_bytes = parts_.sender.bytes_sent();
    const SendDelayFigures local = send_queue_.send_path();
    s.local_delay_samples = local.delay_samples;
    s.local_delay_ms = local.delay_ms;
    s.local_drops = local.drops;
    s.local_capacity_samples = local.capacity_samples;
    s.local_capacity_kbps = local.capacity_kbps;
    s.frames_in_flight = send_queue_.in_flight();
    s.send_slots = send_queue_.slots();
    s.frames_dropped = frames_dropped_;
    const uint32_t target = controller_->update(s, now_ns / 1000);
    const uint32_t chosen = choose_bitrate(target, now_ns);
    if (chosen != applied_kbps_) {
        QV_LOG_DEBUG("Session: bitrate %u → %u kbps (%s; phase %s; target %u kbps, local queue %.1f ms, %llu local drop(s), loss %.1f %%, rtt %.0f ms, link %u kbps)",
                     applied_kbps_, chosen, bitrate_cause_text(controller_->last_cause()),
                     rate_state_text(controller_->state()), target, s.local_delay_ms, (unsigned long long)s.local_drops,
                     double(s.loss_pct), double(s.rtt_ms), controller_->link_estimate_kbps());
        apply_bitrate(chosen, now_ns);
    }
    log_bitrate(now_ns);
    note_picture_short(now_ns);
}

void FrameLoop::apply_bitrate(uint32_t kbps, int64_t now_ns) {
    // A backend that must be re-created opens beside the running one: the loop never waits for it.
    if (!parts_.encoder.change_bitrate_soon(kbps)) return;
    parts_.sender.adjust_pacing_rate(kbps * 1500u);
    kbps_seconds_ += double(applied_kbps_) * double(now_ns - kbps_since_ns_) / 1e9;
    kbps_since_ns_ = now_ns;
    applied_kbps_ = kbps;
    applied_at_ns_ = now_ns;
    lowest_kbps_ = std::min(lowest_kbps_, kbps);
    ++bitrate_changes_;
    board_adaptive_bitrate(kbps);
}

void FrameLoop::log_bitrate_summary() const {
    if (!controller_) return;
    const int64_t now = hooks_.now_ns();
    const double seconds = double(now - start_ns_) / 1e9;
    const double total = kbps_seconds_ + double(applied_kbps_) * double(now - kbps_since_ns_) / 1e9;
    const double average = seconds > 0 ? total / seconds : double(applied_kbps_);
    QV_LOG_INFO("Session end: adaptive bitrate averaged %.0f kbps (ceiling %u kbps), lowest %u kbps, %llu change(s), %llu key frame(s) after the first (%llu periodic)",
                average, controller_->ceiling_kbps(), lowest_kbps_, (unsigned long long)bitrate_changes_,
                (unsigned long long)(keyframes_sent_ > 0 ? keyframes_sent_ - 1 : 0),
                (unsigned long long)periodic_keyframes_);
}

void FrameLoop::log_bitrate(int64_t now_ns) {
    const double step =
        std::abs(double(applied_kbps_) - double(logged_kbps_)) / double(std::max(logged_kbps_, 1u));
    if (step <= kBitrateLogStep) return;
    if (logged_at_ns_ != 0 && now_ns - logged_at_ns_ < kBitrateLogSpacingNs) return;
    QV_LOG_INFO("Session: adaptive bitrate %u → %u kbps (%s; ceiling %u kbps)", logged_kbps_, applied_kbps_,
                bitrate_cause_text(controller_->last_cause()), controller_->ceiling_kbps());
    logged_kbps_ = applied_kbps_;
    logged_at_ns_ = now_ns;
}

// Wakes up a capture's time before the slot, so that the picture is there when the frame is due.
void FrameLoop::wait_for_due_time() {
    const int64_t due = pacer_.next_frame_due();
    const int64_t wake = due - capture_lead_ns();
    const bool slept = wake > hooks_.now_ns();
    if (slept) hooks_.sleep_until(wake);
    pacer_.resync_if_late(hooks_.now_ns());
    turn_times_ = {};
    turn_times_.due_us = pacer_.due_ns() / 1000;
    // 0 for a turn that began late, without a wake-up: its lateness is the turns before it.
    if (slept) turn_times_.wake_us = wake / 1000;
}

int64_t FrameLoop::capture_lead_ns() const {
    if (capture_samples_ == 0) return 0;
    int64_t recent[kLeadSamples];
    const size_t n = std::min(capture_samples_, kLeadSamples);
    std::copy(capture_ns_, capture_ns_ + n, recent);
    std::nth_element(recent, recent + n / 2, recent + n);
    return std::clamp<int64_t>(recent[n / 2], 0, pacer_.interval_ns() / 4);
}

void FrameLoop::note_capture_time(int64_t ns) { capture_ns_[capture_samples_++ % kLeadSamples] = ns; }

FrameLoop::Step FrameLoop::take_picture(std::string& reason) {
    const int64_t started_ns = hooks_.now_ns();
    const int64_t started_us = monotonic_us();
    const int status = parts_.capture.capture_frame(picture_);
    const int64_t grabbed_us = monotonic_us();
    turn_capture_us_ = grabbed_us - started_us;
    turn_times_.capture_start_us = started_us;
    turn_times_.grabbed_us = grabbed_us;
    unchanged_ = status == kCaptureUnchanged;
    ++turns_;
    if (unchanged_) ++unchanged_turns_;
    if (status == 0) note_capture_time(hooks_.now_ns() - started_ns);
    // The kept picture is still what the screen shows: as of this look.
    if (unchanged_) picture_.timestamp = uint64_t(started_ns / 1000);
    if (status == 0 || unchanged_) {
        capture_failing_since_ns_ = 0;
        return Step::Next;
    }
    reason = end_reason::kCaptureFailed;
    turn_times_.origin = 'r';  // the last picture goes again
    if (picture_.pixels().empty()) {
        QV_LOG_WARN("Session: capture_frame failed with no cached frame — ending");
        return Step::Leave;
    }
    if (status == kCaptureSourceLost) {
        QV_LOG_WARN("Session: the capture source is gone — ending");
        return Step::Leave;
    }
    // Now and then a capture may fail and the last picture goes out again; a source that gives
    // nothing for seconds is as good as gone.
    const int64_t now = hooks_.now_ns();
    if (capture_failing_since_ns_ == 0) capture_failing_since_ns_ = now;
    if (now - capture_failing_since_ns_ >= kCaptureFailureLimitNs) {
        QV_LOG_WARN("Session: no picture from the capture for %lld ms — ending",
                    (long long)((now - capture_failing_since_ns_) / 1'000'000));
        return Step::Leave;
    }
    reason.clear();
    return Step::Next;
}

// Nothing new on the screen: the last picture goes again only when a key frame is asked for or
// the stream has been quiet for kStillRepeatNs; else this turn costs no conversion and no encode.
bool FrameLoop::still_picture_due() {
    if (parts_.encoder.force_idr.load()) {
        turn_times_.origin = 'k';
        return true;
    }
    turn_times_.origin = 'r';
    if (hooks_.now_ns() - last_output_ns_ < kStillRepeatNs) return false;
    ++still_repeats_;
    return true;
}

FrameLoop::Step FrameLoop::capture_and_encode(std::string& reason, bool& have_output) {
    // The repeat of a still screen is a picture taken afresh: a server that stopped answering is
    // noticed as it is on a moving screen, not hidden behind the kept picture.
    picture_.accept_unchanged = hooks_.now_ns() - last_output_ns_ < kStillRepeatNs;
    if (take_picture(reason) == Step::Leave) return Step::Leave;
    if (unchanged_ && !still_picture_due()) return Step::Next;
    encoded_.data.clear();
    encoded_.keyframe = false;
    encoded_.frame_id = frame_number_;
    keyframe_asked_ = parts_.encoder.force_idr.load();
    const int64_t encode_start_us = monotonic_us();
    auto encode = [this] {
        return parts_.encoder.encode_bgra(picture_.pixels(), picture_.width, picture_.height,
                                          picture_.timestamp, encoded_);
    };
    if (!encode()) {
        // An encoder that opened but cannot encode has its one chance to hand over to the next
        // rung, with this same picture; after that, or once it has encoded, a failure ends.
        const bool handed_over = parts_.encoder.fall_back_to_next_rung() && encode();
        if (!handed_over) {
            QV_LOG_WARN("Session: encode failed — ending");
            reason = end_reason::kEncodeFailed;
            return Step::Leave;
        }
        board_encoder_changed(parts_.encoder.backend_label());
    }
    have_output = !encoded_.data.empty();
    const EncodeTiming& timing = parts_.encoder.last_timing();
    turn_times_.converted_us = encode_start_us + timing.convert_us;
    turn_times_.encoded_us = turn_times_.converted_us + timing.encode_us;
    if (have_output && encoded_.keyframe) {
        // Any key frame answers the requests waiting for one.
        parts_.control.last_keyframe_us.store(hooks_.now_ns() / 1000);
        parts_.control.idr_requested.store(false);
        keyframes_.keyframe_produced();
    }
    return Step::Next;
}

bool FrameLoop::send_encoded() {
    FrameSlot* slot = send_queue_.acquire();
    if (!slot) {
        drop_frame();
        return false;
    }
    const int64_t started_us = monotonic_us();
    FrameRef frame{encoded_.data, encoded_.frame_id, encoded_.capture_timestamp, encoded_.keyframe};
    encoded_bytes_ += encoded_.data.size();
    if (encoded_.keyframe) {
        if (keyframes_sent_ > 0 && !keyframe_asked_) ++periodic_keyframes_;
        ++keyframes_sent_;
    }
    SlotSealer sealing(parts_.encryption, *slot);
    parts_.packetizer.packetize(frame, kVideoStream, sealing);
    slot->times = turn_times_;
    slot->times.frame_id = encoded_.frame_id;
    slot->times.keyframe = encoded_.keyframe;
    slot->times.bytes = uint32_t(encoded_.data.size());
    send_queue_.commit(slot);
    last_output_ns_ = hooks_.now_ns();
    const EncodeTiming& timing = parts_.encoder.last_timing();
    capture_us_ += turn_capture_us_;
    convert_us_ += timing.convert_us;
    encode_us_ += timing.encode_us;
    seal_us_ += monotonic_us() - started_us;
    return true;
}

// Every slot still waits for the wire: this frame goes nowhere, whole, and the launcher's
// decoder, which would miss its reference, gets a key frame next (the encoder's own backlog
// rule). The frame number stays, so the stream on the wire has no gap.
void FrameLoop::drop_frame() {
    ++frames_dropped_;
    ++drops_since_warning_;
    parts_.encoder.force_idr.store(true);
    const int64_t now = hooks_.now_ns();
    if (last_drop_warning_ns_ != 0 && now - last_drop_warning_ns_ < kDropWarnSpacingNs) return;
    QV_LOG_WARN("Session: video sender behind by %zu frames — dropped %llu frame(s), forcing an IDR",
                send_queue_.slots(), (unsigned long long)drops_since_warning_);
    last_drop_warning_ns_ = now;
    drops_since_warning_ = 0;
}

FrameTimeSplit FrameLoop::time_split() const {
    FrameTimeSplit split;
    const SendTotals sent = send_queue_.totals();
    split.frames = frames_sent_;
    if (frames_sent_ == 0) return split;
    const double per_frame_ms = 1.0 / (1000.0 * double(frames_sent_));
    split.capture_ms = double(capture_us_) * per_frame_ms;
    split.convert_ms = double(convert_us_) * per_frame_ms;
    split.encode_ms = double(encode_us_) * per_frame_ms;
    split.packetize_seal_ms = double(seal_us_) * per_frame_ms;
    if (sent.frames > 0) {
        split.queued_ms = double(sent.queued_us) / 1000.0 / double(sent.frames);
        split.send_ms = double(sent.sending_us) / 1000.0 / double(sent.frames);
    }
    return split;
}

void FrameLoop::log_time_split() const {
    const FrameTimeSplit t = time_split();
    QV_LOG_INFO(
        "Session end: per frame capture %.2f ms, conversion %.2f ms, encode %.2f ms, packetize+seal %.2f ms, send queue %.2f ms, send %.2f ms (pacing included); %llu frame(s) dropped behind the sender",
        t.capture_ms, t.convert_ms, t.encode_ms, t.packetize_seal_ms, t.queued_ms, t.send_ms,
        (unsigned long long)frames_dropped_);
    QV_LOG_INFO(
        "Session end: %llu turn(s), %llu found the screen unchanged (no grab, conversion or encode) and %llu "
        "of those sent the last picture again",
        (unsigned long long)turns_, (unsigned long long)unchanged_turns_, (unsigned long long)still_repeats_);
}

void FrameLoop::publish_screen_stats(int64_t now_ns) {
    double elapsed = double(now_ns - last_screen_ns_) / 1e9;
    if (elapsed < 2.0) return;
    uint64_t bytes = parts_.sender.bytes_sent();
    double mbps = double(bytes - bytes_at_screen_) * 8.0 / 1e6 / elapsed;
    float rtt = parts_.control.rtt_ms.load();
    float loss = parts_.control.packet_loss_pct.load();
    board_stream_figures(mbps, rtt, loss);
    last_screen_ns_ = now_ns;
    bytes_at_screen_ = bytes;
}

void FrameLoop::publish_platform_stats(int64_t now_ns) {
    if (!hooks_.report_stats || now_ns - last_platform_ns_ < kPlatformStatsNs) return;
    StreamStats stats;
    stats.uptime_s = double(now_ns - start_ns_) / 1e9;
    stats.fps = stats.uptime_s > 0 ? double(frames_sent_) / stats.uptime_s : 0.0;
    // What the encoder runs at now: the adaptive bitrate's choice or the launcher's latest request.
    stats.bitrate_kbps = applied_kbps_;
    stats.rtt_ms = parts_.control.rtt_ms.load();
    stats.packet_loss_pct = parts_.control.packet_loss_pct.load();
    hooks_.report_stats(stats);
    last_platform_ns_ = now_ns;
}

}  // namespace qv
