#pragma once
// Sound, as a session takes it: pactl reaches the sound server, the default output and its
// monitor exist, the output is not muted, and parec delivers bytes from the monitor. PulseAudio
// hands a new recording its first bytes after up to about 2 s (1.8 s on an idle null sink), so
// parec gets 3 s; the report says how long it took.
#include <string>

#include "doctor/check.h"

namespace qv::doctor {

struct SoundFinding {
    enum class Outcome : uint8_t {
        Off,            // no --audio
        NoPactl,        // pactl is not installed
        NoServer,       // pactl reaches no sound server; detail: its words
        NoDefaultSink,  // the server names no default output
        NoMonitor,      // the default output has no monitor source
        Muted,          // the default output is muted (parec may still deliver silence)
        NoBytes,        // parec delivered nothing within its second
        NoParec,        // parec is not installed
        Delivering,     // parec delivers bytes
    };
    Outcome outcome = Outcome::Off;
    std::string detail;
    std::string sink;
    std::string monitor;
    bool muted = false;
    int first_bytes_ms = -1;  // parec's first bytes after its start
    int waited_ms = 0;        // how long parec was given

    static constexpr const char* kKey = "sound";
    static std::string name(Lang l);
    static SoundFinding run(const CheckInputs& in, const Report& so_far);
    Verdict verdict() const;
    std::string found(Lang l) const;
    std::string fix(Lang l) const;
    nlohmann::json facts() const;
};

struct SoundCheckSetup {
    bool audio = false;  // --audio
    int command_timeout_ms = 2000;
    int parec_timeout_ms = 3000;
};

SoundFinding check_sound(const SoundCheckSetup& setup);

}  // namespace qv::doctor
