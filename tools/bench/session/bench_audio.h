#pragma once
// The benchmark's sound: a private PulseAudio daemon whose default sink is a null sink with a
// 440 Hz sine playing into it, for an agent run with --audio --audio-parity; and what the audio
// path costs (the agent's audio thread and the parec it runs) and delivers (read from the
// launcher's summary).
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/bench/session/bench_process.h"

namespace qv::bench {

class SoundServer {
public:
    ~SoundServer() { stop(); }
    // False with `error` when pulseaudio or pactl is missing or the daemon does not come up.
    bool start(const std::string& scratch_dir, std::string& error);
    void stop();
    // What the agent's pactl and parec need to find it.
    std::vector<std::string> env() const { return {"PULSE_SERVER=" + server_}; }
    static const char* content() { return "a 440 Hz sine into a PulseAudio null sink"; }

private:
    Child daemon_;
    std::string server_;
};

// CPU of the agent's audio thread ("qv-audio") and of its parec over a window of the stream.
class AudioCpu {
public:
    // False when the thread or parec (named by the agent's log) is not running.
    bool begin(pid_t agent, const std::string& agent_log);
    // False when either is gone before the window ends.
    bool end();
    double thread_percent() const { return percent(thread_ms_); }
    double parec_percent() const { return percent(parec_ms_); }
    double seconds() const { return seconds_; }

private:
    double percent(double ms) const { return seconds_ > 0 ? ms / (10.0 * seconds_) : 0; }

    pid_t agent_ = -1, thread_ = -1, parec_ = -1;
    double t0_ = 0, seconds_ = 0;
    double thread_ms_ = 0, parec_ms_ = 0;
};

// What the launcher received of the audio stream.
struct AudioReceived {
    double packets = 0;
    double span_s = 0;         // first to last packet
    double sequence_span = 0;  // sequence numbers from first to last
    double interarrival_p50_ms = 0, interarrival_p99_ms = 0, interarrival_max_ms = 0;
    double tone_hz = 0;
    int peak = 0, parity = 0, recovered = 0, lost = 0, decode_errors = 0;

    // Percent of 200 packets a second over the span, and of the sequence numbers in it.
    double percent_of_rate() const;
    double percent_of_sequence() const;
};

// The "audio" object of the launcher's summary; false when there is none.
bool parse_audio_received(const nlohmann::json& summary, AudioReceived& out);

}  // namespace qv::bench
