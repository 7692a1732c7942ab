#pragma once
// What the session driver and its frame loop tell the status Board, and which alerts each event
// raises or answers: the session's side of the screen in one place. Each call is one report of
// the Board (one lock, one version) unless it says otherwise.
#include <cstdint>
#include <string>

#include "encode/encoder_choice.h"

namespace qv {

struct StreamOnBoard {
    std::string encoder_label;  // "NVENC", "VA-API", "software (x264)", ...
    VideoCodec codec = VideoCodec::H264;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    // The session streams a stand-in picture (automatic capture fell back to the test
    // pattern): the Capture alert raised for it stays up while the player is connected.
    bool capture_degraded = false;
    // The adaptive bitrate's starting one (the ceiling); 0 when the bitrate is the launcher's.
    uint32_t adaptive_bitrate_kbps = 0;
};

// The stream runs: the encoder, the picture, the player's connection and the direct route, in one
// change. It answers the Encoder and PortBusy alerts, the Capture alert unless the picture is the
// stand-in, and the NvidiaDriver alert when the encoder is NVENC.
void board_stream_started(const StreamOnBoard& stream);
// A launcher was refused for its session token: counted, and with a hash to check against (a
// wrong token rather than none to check) the LauncherRefused alert.
void board_launcher_refused(bool wrong_token);
// The player's launcher passed its handshake: the screen stops saying it waits for it.
void board_launcher_joined();
// The launcher is gone and the session is held for hold_s seconds: the screen counts them down.
void board_player_dropped(int64_t hold_s);
void board_player_back();
// Figures shown at the next redraw, without a version: the screen repaints a quiet Board twice a
// second, so figures every 2 s need no wake-up. Latency and loss only when an RTT is known.
void board_stream_figures(double bitrate_mbps, float rtt_ms, float loss_pct);
// The session's encoder gave way to the next one of the ladder (label as in StreamOnBoard).
void board_encoder_changed(const std::string& encoder_label);
// The adaptive bitrate changed: shown at the next redraw, like the figures.
void board_adaptive_bitrate(uint32_t kbps);
// The adaptive bitrate fell below what the picture needs (`needs_kbps`), or is back (0): shown at
// the next redraw, like the figures.
void board_picture_short(uint32_t needs_kbps);
// No capture to stream (or only the stand-in picture): the Capture alert.
void board_capture_failed();
// No encoder of the ladder opened: the Encoder alert.
void board_encoder_failed();
// A socket of the session could not bind `port` (`error` is bind's errno): another program
// holding it (EADDRINUSE) is the PortBusy alert; other causes are the log's.
void board_bind_failed(uint16_t port, int error);
// Found before binding: `port` is taken (PortBusy), or every port of the session is free.
void board_port_taken(uint16_t port);
void board_ports_free();

}  // namespace qv
