#include "session/frame_loop.h"

#include "core/log.h"
#include "encode/video_encoder.h"
#include "net/encryption.h"
#include "net/udp_sender.h"
#include "session/board_updates.h"
#include "session/session_control.h"

namespace qv {

FrameLoop::FrameLoop(FrameLoopParts parts, FrameLoopHooks hooks, uint32_t fps, uint32_t bitrate_kbps,
                     int64_t start_ns)
    : parts_(parts),
      hooks_(std::move(hooks)),
      bitrate_kbps_(bitrate_kbps),
      start_ns_(start_ns),
      pacer_(fps, start_ns),
      last_screen_ns_(start_ns),
      last_platform_ns_(start_ns) {
    if (!hooks_.now_ns) hooks_.now_ns = monotonic_ns;
    if (!hooks_.sleep_until) hooks_.sleep_until = sleep_until_ns;
}

std::string FrameLoop::run() {
    std::string reason;
    for (;;) {
        if (hooks_.should_end && hooks_.should_end()) return "";
        if (check_presence(reason) == Step::Leave) return reason;
        take_requests(hooks_.now_ns());
        wait_for_due_time();
        bool have_output = false;
        if (capture_and_encode(reason, have_output) == Step::Leave) return reason;
        if (!have_output) continue;
        send_encoded();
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
    if (keyframes_.poll(requested, now_ns)) parts_.encoder.force_idr.store(true);

    uint32_t kbps = parts_.control.pending_bitrate_kbps.exchange(0);
    if (kbps == 0) return;
    // The pacing budget must follow a successful change, or a raised bitrate would be
    // throttled to 1.5x the old one and the stream would stall.
    if (parts_.encoder.reconfigure_bitrate(kbps)) parts_.sender.set_pacing_rate(kbps * 1500u);
}

void FrameLoop::wait_for_due_time() {
    int64_t due = pacer_.next_frame_due();
    if (due > hooks_.now_ns()) hooks_.sleep_until(due);
    pacer_.resync_if_late(hooks_.now_ns());
}

FrameLoop::Step FrameLoop::capture_and_encode(std::string& reason, bool& have_output) {
    if (parts_.capture.capture_frame(picture_) != 0 && picture_.data.empty()) {
        QV_LOG_WARN("Session: capture_frame failed with no cached frame — ending");
        reason = "capture_failed";
        return Step::Leave;
    }
    encoded_.data.clear();
    encoded_.keyframe = false;
    encoded_.frame_id = frame_number_;
    if (!parts_.encoder.encode_bgra(picture_.data, picture_.width, picture_.height, picture_.timestamp,
                                    encoded_)) {
        QV_LOG_WARN("Session: encode failed — ending");
        reason = "encode_failed";
        return Step::Leave;
    }
    have_output = !encoded_.data.empty();
    if (have_output && encoded_.keyframe) {
        // Any key frame answers the requests waiting for one.
        parts_.control.last_keyframe_us.store(hooks_.now_ns() / 1000);
        parts_.control.idr_requested.store(false);
        keyframes_.keyframe_produced();
    }
    return Step::Next;
}

void FrameLoop::send_encoded() {
    packets_.clear();
    FrameRef frame{encoded_.data, encoded_.frame_id, encoded_.capture_timestamp, encoded_.keyframe};
    parts_.packetizer.packetize(frame, kVideoStream, packets_);
    for (OutgoingPacket& packet : packets_) {
        // Sealed in place: the packetizer leaves room for the tag, so nothing is allocated here.
        size_t plain = packet.payload.size();
        packet.payload.resize(plain + kAeadTagSize);
        size_t sealed = 0;
        if (!parts_.encryption.encrypt_packet(packet.header, packet.payload.data(), plain,
                                              packet.payload.data(), sealed))
            continue;
        packet.payload.resize(sealed);
        parts_.sender.send_packet(packet);
    }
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
    stats.bitrate_kbps = bitrate_kbps_;
    stats.rtt_ms = parts_.control.rtt_ms.load();
    stats.packet_loss_pct = parts_.control.packet_loss_pct.load();
    hooks_.report_stats(stats);
    last_platform_ns_ = now_ns;
}

}  // namespace qv
