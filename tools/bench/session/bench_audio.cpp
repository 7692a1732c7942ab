#include "tools/bench/session/bench_audio.h"

#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

namespace qv::bench {
namespace {

constexpr double kPacketsPerSecond = 200;  // one Opus packet every 5 ms

}  // namespace

bool SoundServer::start(const std::string& scratch_dir, std::string& error) {
    stop();
    const std::string dir = scratch_dir + "/pulse", run = dir + "/run", home = dir + "/home";
    mkdir(dir.c_str(), 0700);
    mkdir(run.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    server_ = "unix:" + run + "/native";
    if (!daemon_.start({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disallow-exit",
                        "--use-pid-file=no",
                        "--load=module-native-protocol-unix socket=" + run + "/native auth-anonymous=1",
                        "--load=module-null-sink sink_name=qvbench"},
                       {"PULSE_RUNTIME_PATH=" + run, "HOME=" + home, "DBUS_SESSION_BUS_ADDRESS=disabled:"},
                       dir + "/pulse.out", dir + "/pulse.err"))
        return error = "cannot start pulseaudio", false;
    const std::string log = dir + "/pactl.log";
    bool up = false;
    for (const double deadline = now_s() + 15; !up && now_s() < deadline && daemon_.running();) {
        up = run_to_end({"pactl", "info"}, env(), log, 5);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) return error = "PulseAudio did not come up; see " + dir, false;
    if (!run_to_end({"pactl", "set-default-sink", "qvbench"}, env(), log, 10) ||
        !run_to_end({"pactl", "load-module", "module-sine", "sink=qvbench", "frequency=440"}, env(), log, 10))
        return error = "pactl could not set up the null sink and its tone; see " + dir, false;
    return true;
}

void SoundServer::stop() { daemon_.stop(); }

bool AudioCpu::begin(pid_t agent, const std::string& agent_log) {
    agent_ = agent;
    thread_ = find_thread(agent, "qv-audio");
    std::smatch m;
    const std::string log = read_text(agent_log);
    static const std::regex kParec(R"(AudioCapture: parec started \([^)]*pid=([0-9]+)\))");
    parec_ = std::regex_search(log, m, kParec) ? pid_t(std::stoi(m[1])) : -1;
    if (thread_ < 0 || parec_ < 0) return false;
    t0_ = now_s();
    thread_ms_ = thread_cpu_ms(agent_, thread_);
    parec_ms_ = cpu_ms_of(parec_);
    return thread_ms_ >= 0 && parec_ms_ >= 0;
}

bool AudioCpu::end() {
    const double thread = thread_cpu_ms(agent_, thread_), parec = cpu_ms_of(parec_);
    seconds_ = now_s() - t0_;
    if (thread < 0 || parec < 0) return false;
    thread_ms_ = thread - thread_ms_;
    parec_ms_ = parec - parec_ms_;
    return true;
}

double AudioReceived::percent_of_rate() const {
    return span_s > 0 ? 100.0 * packets / (kPacketsPerSecond * span_s) : 0;
}

double AudioReceived::percent_of_sequence() const {
    return sequence_span > 0 ? 100.0 * packets / sequence_span : 0;
}

bool parse_audio_received(const nlohmann::json& summary, AudioReceived& out) {
    if (!summary.is_object() || !summary.contains("audio") || !summary["audio"].is_object()) return false;
    const auto& a = summary["audio"];
    out.packets = a.value("packets", 0.0);
    out.span_s = a.value("span_s", 0.0);
    out.sequence_span = a.value("sequence_span", 0.0);
    if (a.contains("interarrival_ms") && a["interarrival_ms"].is_object()) {
        const auto& i = a["interarrival_ms"];
        out.interarrival_p50_ms = i.value("p50", 0.0);
        out.interarrival_p99_ms = i.value("p99", 0.0);
        out.interarrival_max_ms = i.value("max", 0.0);
    }
    out.tone_hz = a.value("tone_hz", 0.0);
    out.peak = a.value("peak", 0);
    out.parity = a.value("parity", 0);
    out.recovered = a.value("recovered", 0);
    out.lost = a.value("lost", 0);
    out.decode_errors = a.value("decode_errors", 0);
    return out.packets > 0;
}

}  // namespace qv::bench
