#include "session/board_updates.h"

#include <cerrno>

#include "session/stream_settings.h"
#include "status/board.h"

namespace qv {

using status::Alert;

void board_stream_started(const StreamOnBoard& stream) {
    status::StreamStart start;
    start.encoder = stream.encoder_label;
    start.codec = codec_label(stream.codec);
    start.width = stream.width;
    start.height = stream.height;
    start.fps = stream.fps;
    start.adaptive_bitrate_kbps = stream.adaptive_bitrate_kbps;
    // Every port is bound and an encoder runs; a real picture answers the capture alert.
    start.answered = {Alert::Encoder, Alert::PortBusy};
    if (!stream.capture_degraded) start.answered.add(Alert::Capture);
    // A missing NVIDIA driver matters only while the encoder is not NVENC.
    if (stream.encoder_label == "NVENC") start.answered.add(Alert::NvidiaDriver);
    status::board().session_started(start);
}

void board_launcher_refused(bool wrong_token) { status::board().launcher_refused(wrong_token); }

void board_launcher_joined() { status::board().launcher_joined(); }

void board_player_dropped(int64_t hold_s) { status::board().player_dropped(hold_s); }

void board_player_back() { status::board().player_back(); }

void board_stream_figures(double bitrate_mbps, float rtt_ms, float loss_pct) {
    status::board().stream_figures(bitrate_mbps, rtt_ms, loss_pct);
}

void board_encoder_changed(const std::string& encoder_label) {
    status::board().encoder_changed(encoder_label);
}

void board_adaptive_bitrate(uint32_t kbps) { status::board().adaptive_bitrate(kbps); }

void board_picture_short(uint32_t needs_kbps) { status::board().picture_short(needs_kbps); }

void board_capture_failed() { status::board().alert(Alert::Capture); }

void board_encoder_failed() { status::board().alert(Alert::Encoder); }

void board_bind_failed(uint16_t port, int error) {
    if (error == EADDRINUSE) status::board().port_busy(port);
}

void board_port_taken(uint16_t port) { status::board().port_busy(port); }

void board_ports_free() { status::board().alert_cleared(Alert::PortBusy); }

}  // namespace qv
