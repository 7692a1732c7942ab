#include "tools/launcher/summary.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace qv::launcher {

namespace {

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

nlohmann::json audio_json(const AudioReceiverStats& a) {
    const uint64_t span = a.first_arrival_us == 0 ? 0 : a.last_sequence - a.first_sequence + 1;
    const double max_gap =
        a.interarrival_ms.empty() ? 0 : *std::max_element(a.interarrival_ms.begin(), a.interarrival_ms.end());
    return {
        {"packets", a.packets},
        {"parity", a.parity},
        {"rejected", a.rejected},
        {"duplicates", a.duplicates},
        {"late", a.late},
        {"recovered", a.recovered},
        {"lost", a.lost},
        {"decoded", a.decoded},
        {"concealed", a.concealed},
        {"decode_errors", a.decode_errors},
        {"latest_key_packets", a.after_key},
        {"sequence_span", span},
        {"span_s", round3(double(a.last_arrival_us - a.first_arrival_us) / 1e6)},
        {"interarrival_ms",
         {{"p50", round3(percentile(a.interarrival_ms, 50))},
          {"p99", round3(percentile(a.interarrival_ms, 99))},
          {"max", round3(max_gap)},
          {"samples", a.interarrival_ms.size()}}},
        {"audible_packets", a.audible_packets},
        {"tone_hz", round3(a.tone_hz)},
        {"peak", a.peak},
    };
}

}  // namespace

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    p = std::clamp(p, 0.0, 100.0);
    auto rank = size_t(std::ceil(p / 100.0 * double(samples.size())));
    return samples[rank == 0 ? 0 : rank - 1];
}

double bitrate_kbps(uint64_t bytes, int64_t duration_us) {
    if (duration_us <= 0) return 0;
    return double(bytes) * 8.0 * 1000.0 / double(duration_us);
}

double loss_percent(uint64_t received, uint64_t lost) {
    uint64_t total = received + lost;
    return total == 0 ? 0 : 100.0 * double(lost) / double(total);
}

std::string summary_json(const LauncherSummary& s) {
    nlohmann::json latency = {{"p50", round3(percentile(s.latency_ms, 50))},
                              {"p95", round3(percentile(s.latency_ms, 95))},
                              {"p99", round3(percentile(s.latency_ms, 99))},
                              {"samples", s.latency_ms.size()}};
    nlohmann::json j = {
        {"auth", {{"result", s.auth_result}, {"error", s.auth_error}, {"caps", s.granted_caps}}},
        {"keys",
         {{"video", s.video_key_fingerprint},
          {"audio", s.audio_key_fingerprint},
          {"input", s.input_key_fingerprint}}},
        {"frames_decoded", s.frames_decoded},
        {"frames_received", s.frames_received},
        {"key_frames", s.key_frames},
        {"decoded_key_frames", s.decoded_key_frames},
        {"first_frame_key", s.first_frame_key},
        {"decode_errors", s.decode_errors},
        {"packets_received", s.packets_received},
        {"packets_rejected", s.packets_rejected},
        {"packets_repaired", s.packets_repaired},
        {"packets_lost", s.packets_lost},
        {"frames_incomplete", s.frames_incomplete},
        {"bytes", s.bytes},
        {"wire_bytes", s.wire_bytes},
        {"bitrate_kbps", round3(s.bitrate_kbps)},
        {"width", s.width},
        {"height", s.height},
        {"latency_ms", latency},
        {"audio", audio_json(s.audio)},
        {"reconnects", s.reconnects},
        {"reconnects_failed", s.reconnects_failed},
        {"keyframes_after_reconnect", s.keyframes_after_reconnect},
        {"pings_sent", s.pings_sent},
        {"pongs", s.pongs},
        {"rtt_ms", round3(s.rtt_ms)},
        {"jitter_ms", round3(s.jitter_ms)},
        {"input_packets_sent", s.input_packets_sent},
        {"feedback_packets_sent", s.feedback_packets_sent},
        {"control_messages_sent", s.control_messages_sent},
        {"probes_sent", s.probes_sent},
        {"session_end",
         {{"how", s.end_how},
          {"end_session_sent", s.end_session_sent},
          {"agent_closed", s.agent_closed},
          {"stream_s", round3(s.stream_s)}}},
        {"png", s.png_written},
        {"dump", s.dump_written},
    };
    return j.dump();
}

}  // namespace qv::launcher
