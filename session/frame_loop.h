#pragma once
// The streaming heart of a session: one turn per video frame on the session thread.
// end checks -> launcher presence -> key-frame and bitrate requests -> the adaptive bitrate (when
// on) -> 1/fps pacing -> capture -> encode -> packetize -> seal -> hand to the video send thread ->
// statistics.
// The send thread paces the frame out while the next turn captures and encodes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "encode/encoded_frame.h"
#include "net/frame_send_queue.h"
#include "net/packetizer.h"
#include "session/bitrate_controller.h"
#include "session/frame_pacer.h"
#include "session/keyframe_gate.h"
#include "session/stage_log.h"

namespace qv {

class Encryption;
class UdpSender;
class VideoEncoder;
struct SessionControl;

// The per-session objects the loop drives; all owned by the session driver.
struct FrameLoopParts {
    ICapture& capture;
    VideoEncoder& encoder;
    const Packetizer& packetizer;
    const Encryption& encryption;
    UdpSender& sender;
    SessionControl& control;
};

// Figures for the platform's session statistics (every 10 s).
struct StreamStats {
    double fps = 0;             // frames sent per second since stream start
    uint32_t bitrate_kbps = 0;  // in use now: the launcher's latest request, or the adaptive bitrate's
    float rtt_ms = 0;
    float packet_loss_pct = 0;
    double uptime_s = 0;
};

struct FrameLoopHooks {
    // True when the loop must end now (shutdown, end_session, panic, platform stop).
    std::function<bool()> should_end;
    // Whether the launcher's control connection is still up.
    std::function<bool()> launcher_connected;
    // Called when the launcher is gone. Returns "" when it came back (the loop then resumes
    // with a key frame at once) or the reason to end with. Empty hook: leave with no reason.
    std::function<std::string()> hold_for_reconnect;
    // Platform session statistics; empty outside a platform session.
    std::function<void(const StreamStats&)> report_stats;
    // Monotonic nanoseconds; injectable for tests.
    std::function<int64_t()> now_ns = monotonic_ns;
    std::function<void(int64_t)> sleep_until = sleep_until_ns;
};

// Wall time per sent frame, averaged over the session, in milliseconds.
struct FrameTimeSplit {
    uint64_t frames = 0;
    double capture_ms = 0;
    double convert_ms = 0;
    double encode_ms = 0;
    double packetize_seal_ms = 0;
    double queued_ms = 0;  // waiting for the send thread
    double send_ms = 0;    // first to last datagram, pacing sleeps included
};

class FrameLoop {
public:
    static constexpr int64_t kScreenStatsNs = 2'000'000'000;
    static constexpr int64_t kPlatformStatsNs = 10'000'000'000;
    // A capture that has failed this long ends the session.
    static constexpr int64_t kCaptureFailureLimitNs = 2'000'000'000;
    // A screen where nothing changes is taken and sent again this often, so that the launcher
    // still sees the stream and a server that stopped is noticed; a key frame asked for goes out
    // in the next turn, still or not.
    static constexpr int64_t kStillRepeatNs = 200'000'000;
    // At most one "sender behind" warning in this time.
    static constexpr int64_t kDropWarnSpacingNs = 10'000'000'000;
    // The adaptive bitrate's INFO line: for a change of more than 10 % since the last one, at
    // most one in this time.
    static constexpr int64_t kBitrateLogSpacingNs = 2'000'000'000;
    static constexpr double kBitrateLogStep = 0.10;

    // `adaptive_bitrate`: the bitrate follows the link below `bitrate_kbps`, which (and every
    // later set_settings bitrate) is its ceiling, from `start_kbps` (what the encoder was opened
    // at; 0: the ceiling); otherwise it is kept as asked.
    FrameLoop(FrameLoopParts parts, FrameLoopHooks hooks, uint32_t fps, uint32_t bitrate_kbps,
              int64_t start_ns, bool adaptive_bitrate = false, uint32_t start_kbps = 0);
    // The picture's size, for what its bitrate should be at least (the log and the screen say
    // when the adaptive bitrate is below it).
    void set_picture(uint32_t width, uint32_t height);

    // Runs turns until one ends the loop; returns its reason ("" when the launcher left for good
    // or an end flag was seen — the driver decides the final reason).
    std::string run();

    uint64_t frames_sent() const { return frames_sent_; }
    uint64_t forced_keyframes() const { return keyframes_.forced_keyframes(); }
    // Encoded frames dropped whole because every send slot was still queued or on the wire.
    uint64_t frames_dropped() const { return frames_dropped_; }
    // Frames handed to the send thread and not yet all on the wire.
    size_t frames_in_flight() const { return send_queue_.in_flight(); }
    FrameTimeSplit time_split() const;
    // The bitrate the encoder runs at now (kbit/s).
    uint32_t bitrate_kbps() const { return applied_kbps_; }
    uint64_t turns() const { return turns_; }
    uint64_t unchanged_turns() const { return unchanged_turns_; }
    // With the adaptive bitrate, what the link was known to carry at the end; else 0.
    uint32_t carried_kbps() const { return controller_ ? controller_->carried_kbps() : 0; }
    // INFO lines with the time split and the drops, and the turns that found nothing new, for the
    // end of the session.
    void log_time_split() const;
    // With the adaptive bitrate, one INFO line with its average over the stream, its lowest, how
    // often it changed and how many key frames followed the first.
    void log_bitrate_summary() const;
    // A timing run's per-frame stage log (see StageLog); before run(). False when it cannot be written.
    bool open_stage_log(const std::string& path);
    // How early the loop wakes before a frame's slot: the recent median time of a capture, so that
    // the picture is there at the slot; at most a quarter of the interval.
    int64_t capture_lead_ns() const;

private:
    enum class Step { Next, Leave };

    Step check_presence(std::string& reason);
    void take_requests(int64_t now_ns);
    void adapt_bitrate(int64_t now_ns);
    void apply_bitrate(uint32_t kbps, int64_t now_ns);
    void log_bitrate(int64_t now_ns);
    uint32_t choose_bitrate(uint32_t target, int64_t now_ns);
    void note_picture_short(int64_t now_ns);
    void wait_for_due_time();
    void note_capture_time(int64_t ns);
    Step capture_and_encode(std::string& reason, bool& have_output);
    Step take_picture(std::string& reason);
    bool still_picture_due();
    bool send_encoded();
    void drop_frame();
    void publish_screen_stats(int64_t now_ns);
    void publish_platform_stats(int64_t now_ns);

    FrameLoopParts parts_;
    FrameLoopHooks hooks_;
    int64_t start_ns_;
    FramePacer pacer_;
    KeyframeGate keyframes_;
    FrameSendQueue send_queue_;

    uint64_t frames_sent_ = 0;
    uint32_t frame_number_ = 0;
    uint64_t turns_ = 0;            // captures tried
    uint64_t unchanged_turns_ = 0;  // of them, the screen had not changed
    uint64_t still_repeats_ = 0;    // of those, the kept picture went again
    int64_t last_screen_ns_;
    uint64_t bytes_at_screen_ = 0;
    int64_t last_platform_ns_;
    int64_t capture_failing_since_ns_ = 0;  // 0: the last capture worked
    uint64_t frames_dropped_ = 0;
    uint64_t drops_since_warning_ = 0;
    int64_t last_drop_warning_ns_ = 0;

    // The adaptive bitrate (empty when off) and what it was told and did.
    std::optional<BitrateController> controller_;
    uint32_t applied_kbps_;
    int64_t applied_at_ns_ = 0;
    uint32_t logged_kbps_;
    int64_t logged_at_ns_ = 0;
    uint64_t keyframe_requests_ = 0;
    uint64_t encoded_bytes_ = 0;
    uint64_t bitrate_changes_ = 0;
    uint64_t keyframes_sent_ = 0;  // forced, periodic, or after a drop
    uint64_t periodic_keyframes_ = 0;  // after the first, the encoder's own (nobody asked)
    uint32_t lowest_kbps_;
    uint32_t fps_;
    uint32_t picture_needs_kbps_ = 0;  // 0: not known
    bool picture_short_ = false;
    int64_t target_above_since_ns_ = 0;  // the target above the next level since (0: it is not)
    double kbps_seconds_ = 0;  // the applied bitrate over time, for its average
    int64_t kbps_since_ns_;

    // Time split sums, in microseconds of the real clock.
    int64_t capture_us_ = 0;
    int64_t convert_us_ = 0;
    int64_t encode_us_ = 0;
    int64_t seal_us_ = 0;
    int64_t turn_capture_us_ = 0;  // this turn's capture, counted once the frame is sent

    // The latest capture times (injected clock), for the wake-up's lead.
    static constexpr size_t kLeadSamples = 15;
    int64_t capture_ns_[kLeadSamples] = {};
    size_t capture_samples_ = 0;
    FrameTimes turn_times_;  // this turn's stages, for the stage log
    StageLog stage_log_;     // the send thread writes it once the stream runs

    // Reused every turn; the picture survives a failed capture.
    CapturedFrame picture_;
    EncodedFrame encoded_;
    bool keyframe_asked_ = false;  // encoded_'s picture went in with a key frame asked for
    bool unchanged_ = false;       // this turn's capture found nothing new on the screen
    int64_t last_output_ns_ = 0;   // when the last frame went to the send thread
};

}  // namespace qv
