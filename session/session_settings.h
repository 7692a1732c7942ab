#pragma once
// What a session reads of the owner's settings; the launcher's handshake and the platform's
// constraints decide the rest (stream_settings.h).
#include <cstdint>

#include "audio/audio_settings.h"
#include "capture/capture_settings.h"
#include "encode/encoder_choice.h"

namespace qv {

struct SessionSettings {
    uint16_t port_base = 47998;  // the six ports port_base+0 ... +5
    // No platform: the agent waits for its launcher as long as it runs.
    bool standalone = true;
    CaptureSettings capture;
    EncoderBackend encoder = EncoderBackend::Auto;  // --encoder; the launcher picks the codec
    SoftwareRateControl rate_control = SoftwareRateControl::FrameQp;  // --rate-control
    AudioSettings audio;
    bool input = true;              // the player's keyboard and mouse are passed on
    bool media_rfi = false;         // the launcher's requests to mend the picture are accepted
    bool adaptive_bitrate = false;  // the launcher's bitrate becomes a ceiling the link decides under
    uint32_t reconnect_grace_s = 60;
};

}  // namespace qv
