#pragma once
// The agent's per-frame stage log (QV_STAGE_LOG) joined by frame id with the launcher's frame
// log: each frame's latency from the start of its capture to its last datagram's arrival at the
// launcher, and where that time went.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::bench {

// One frame of the stage log, monotonic microseconds.
struct StageRow {
    uint32_t frame = 0;
    int64_t due = 0, wake = 0, capture = 0, grabbed = 0, converted = 0, encoded = 0, committed = 0, first = 0,
            last = 0;
    uint32_t bytes = 0;
    bool key = false;
    char origin = 'g';
};
std::vector<StageRow> read_stage_log(const std::string& path);

// Milliseconds per stage; one frame's, or a mean over frames.
struct StageSplit {
    double grab = 0, convert = 0, encode = 0, seal = 0, queued = 0, send = 0, delivery = 0;
    double total() const { return grab + convert + encode + seal + queued + send + delivery; }
    std::string text() const;  // "grab 0.61 + conversion 0.70 + ... = 8.10 ms"
};

struct StageFigures {
    size_t frames = 0;  // joined, after the first `skip_s`
    double latency_p50_ms = 0, latency_p99_ms = 0;
    StageSplit at_p50;      // the mean of the frames between the 45th and the 55th percentile
    StageSplit slowest;     // the mean of the slowest 1 %
    double slowest_kb = 0;  // their mean size
    double slowest_key_pct = 0;
    double wake_late_p50_ms = 0, wake_late_p99_ms = 0;  // capture start after the planned wake-up
    double capture_lead_ms = 0;                         // the median planned lead before the slot
};

// `arrivals`: the launcher's frame log (frame id, arrival µs). Frames whose arrival is before the
// first arrival + skip_s are left out, as are frames the launcher did not log.
StageFigures join_stages(const std::vector<StageRow>& stages,
                         const std::vector<std::pair<uint32_t, int64_t>>& arrivals, double skip_s);

}  // namespace qv::bench
