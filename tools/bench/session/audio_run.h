#pragma once
// session_bench --audio: the real agent with --audio --audio-parity streaming 1080p60 video and
// a 440 Hz tone (from a private PulseAudio null sink) to the reference launcher.
#include <string>

namespace qv::bench {

// Prints the audio figures and their targets; 0 when the run worked (whatever the verdicts).
int run_audio_bench(const std::string& agent, const std::string& launcher, double seconds);

}  // namespace qv::bench
