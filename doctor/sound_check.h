#pragma once
// Sound, as a session takes it: pactl reaches the sound server, the default output and its
// monitor exist, the output is not muted, and parec delivers bytes from the monitor. PulseAudio
// hands a new recording its first bytes after up to about 2 s (1.8 s on an idle null sink), so
// parec gets 3 s; the report says how long it took.
#include <string>

#include "doctor/findings.h"

namespace qv::doctor {

struct SoundCheckSetup {
    bool audio = false;  // --audio
    int command_timeout_ms = 2000;
    int parec_timeout_ms = 3000;
};

SoundFinding check_sound(const SoundCheckSetup& setup);

}  // namespace qv::doctor
