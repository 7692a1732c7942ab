#pragma once
// What a session's sound reads: whether the desktop's sound is sent, and with repair packets.
namespace qv {

struct AudioSettings {
    bool enabled = false;  // --audio
    bool parity = false;   // --audio-parity (QV_AUDIO_PARITY): 4 data + 2 repairs per block
};

}  // namespace qv
