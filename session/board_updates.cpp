#include "session/board_updates.h"

#include <mutex>

#include "core/clock.h"
#include "session/stream_settings.h"
#include "status/board.h"

namespace qv {

using status::Alert;

void board_stream_started(const StreamOnBoard& stream) {
    auto& board = status::board();
    {
        std::lock_guard lock(board.mutex);
        board.state.encoder = stream.encoder_label;
        board.state.codec = codec_label(stream.codec);
        board.clear_alert_locked(Alert::Encoder);
        board.state.width = stream.width;
        board.state.height = stream.height;
        board.state.fps = stream.fps;
        board.state.adaptive_bitrate_kbps = stream.adaptive_bitrate_kbps;
        // A missing NVIDIA driver matters only while the encoder is not NVENC.
        if (stream.encoder_label == "NVENC") board.clear_alert_locked(Alert::NvidiaDriver);
        board.changed_locked();
    }
    {
        std::lock_guard lock(board.mutex);
        if (board.state.session != status::SessionState::Connected) {
            board.state.session = status::SessionState::Connected;
            if (!stream.capture_degraded) board.clear_alert_locked(Alert::Capture);
            board.clear_alert_locked(Alert::PortBusy);
            board.state.session_start = unix_seconds();
            board.push_locked(status::EventKind::PlayerConnected, 0);
            board.changed_locked();
        }
    }
    {
        std::lock_guard lock(board.mutex);
        if (board.set_route_direct_locked()) board.changed_locked();
    }
}

void board_launcher_refused(bool wrong_token) {
    auto& board = status::board();
    std::lock_guard lock(board.mutex);
    ++board.state.launchers_refused;
    if (wrong_token) board.raise_locked(Alert::LauncherRefused, 0);
    board.changed_locked();
}

void board_launcher_joined() {
    auto& board = status::board();
    std::lock_guard lock(board.mutex);
    if (board.state.launcher_joined) return;
    board.state.launcher_joined = true;
    board.changed_locked();
}

void board_player_dropped(int64_t hold_s) {
    auto& board = status::board();
    std::lock_guard lock(board.mutex);
    board.state.hold_until = unix_seconds() + hold_s;
    // Nothing is sent while the session is held: no figure of the stream that stopped.
    board.state.bitrate_mbps = -1.0;
    board.push_locked(status::EventKind::PlayerDropped, hold_s);
    board.changed_locked();
}

void board_player_back() {
    auto& board = status::board();
    std::lock_guard lock(board.mutex);
    board.state.hold_until = 0;
    board.push_locked(status::EventKind::PlayerBack, 0);
    board.changed_locked();
}

void board_stream_figures(double bitrate_mbps, float rtt_ms, float loss_pct) {
    auto& board = status::board();
    std::lock_guard lock(board.mutex);
    board.state.bitrate_mbps = bitrate_mbps;
    if (rtt_ms > 0) {
        board.state.latency_ms = rtt_ms;
        board.state.loss_pct = loss_pct;
    }
}

}  // namespace qv

namespace qv {

void board_adaptive_bitrate(uint32_t kbps) {
    auto& board = status::board();
    std::lock_guard lock(board.mutex);
    board.state.adaptive_bitrate_kbps = kbps;
}

void board_encoder_changed(const std::string& encoder_label) {
    auto& board = status::board();
    std::lock_guard lock(board.mutex);
    board.state.encoder = encoder_label;
    board.changed_locked();
}

void board_picture_short(uint32_t needs_kbps) {
    auto& board = status::board();
    std::lock_guard lock(board.mutex);
    board.state.picture_needs_kbps = needs_kbps;
}

}  // namespace qv
