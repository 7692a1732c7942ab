#include "tools/bench/session/bench_stages.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "tools/bench/session/bench_run.h"

namespace qv::bench {

std::vector<StageRow> read_stage_log(const std::string& path) {
    std::vector<StageRow> rows;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        StageRow r;
        int key = 0;
        if (f >> r.frame >> r.due >> r.wake >> r.capture >> r.grabbed >> r.converted >> r.encoded >>
            r.committed >> r.first >> r.last >> r.bytes >> key >> r.origin) {
            r.key = key != 0;
            rows.push_back(r);
        }
    }
    return rows;
}

std::string StageSplit::text() const {
    return fmt(
        "grab %.2f + conversion %.2f + encode %.2f + packetize/seal %.2f + queued %.2f + send %.2f + "
        "to the launcher %.2f = %.2f ms",
        grab, convert, encode, seal, queued, send, delivery, total());
}

namespace {

struct Joined {
    double latency_ms;
    StageSplit split;
    const StageRow* row;
};

StageSplit split_of(const StageRow& r, int64_t arrival) {
    auto ms = [](int64_t from, int64_t to) { return double(to - from) / 1000.0; };
    StageSplit s;
    s.grab = ms(r.capture, r.grabbed);
    s.convert = ms(r.grabbed, r.converted);
    s.encode = ms(r.converted, r.encoded);
    s.seal = ms(r.encoded, r.committed);
    s.queued = ms(r.committed, r.first);
    s.send = ms(r.first, r.last);
    s.delivery = ms(r.last, arrival);
    return s;
}

StageSplit mean_of(const std::vector<const Joined*>& frames) {
    StageSplit m;
    if (frames.empty()) return m;
    for (const Joined* j : frames) {
        m.grab += j->split.grab;
        m.convert += j->split.convert;
        m.encode += j->split.encode;
        m.seal += j->split.seal;
        m.queued += j->split.queued;
        m.send += j->split.send;
        m.delivery += j->split.delivery;
    }
    const double n = double(frames.size());
    for (double* v : {&m.grab, &m.convert, &m.encode, &m.seal, &m.queued, &m.send, &m.delivery}) *v /= n;
    return m;
}

}  // namespace

StageFigures join_stages(const std::vector<StageRow>& stages,
                         const std::vector<std::pair<uint32_t, int64_t>>& arrivals, double skip_s) {
    StageFigures out;
    if (arrivals.empty()) return out;
    std::unordered_map<uint32_t, const StageRow*> by_frame;
    for (const StageRow& r : stages) by_frame[r.frame] = &r;
    const int64_t steady = arrivals.front().second + int64_t(skip_s * 1e6);
    std::vector<Joined> joined;
    std::vector<double> late, lead;
    for (const auto& [frame, arrival] : arrivals) {
        const auto it = by_frame.find(frame);
        if (arrival < steady || it == by_frame.end()) continue;
        const StageRow& r = *it->second;
        joined.push_back({double(arrival - r.capture) / 1000.0, split_of(r, arrival), &r});
        if (r.origin == 'g' && r.wake > 0) {
            late.push_back(double(r.capture - r.wake) / 1000.0);
            lead.push_back(double(r.due - r.wake) / 1000.0);
        }
    }
    out.frames = joined.size();
    if (joined.empty()) return out;
    std::vector<double> latencies;
    for (const Joined& j : joined) latencies.push_back(j.latency_ms);
    out.latency_p50_ms = percentile(latencies, 50);
    out.latency_p99_ms = percentile(latencies, 99);
    const double p45 = percentile(latencies, 45), p55 = percentile(latencies, 55);
    std::vector<const Joined*> middle, slowest;
    for (const Joined& j : joined) {
        if (j.latency_ms >= p45 && j.latency_ms <= p55) middle.push_back(&j);
        if (j.latency_ms >= out.latency_p99_ms) slowest.push_back(&j);
    }
    out.at_p50 = mean_of(middle);
    out.slowest = mean_of(slowest);
    double bytes = 0, keys = 0;
    for (const Joined* j : slowest) {
        bytes += j->row->bytes;
        keys += j->row->key ? 1 : 0;
    }
    out.slowest_kb = slowest.empty() ? 0 : bytes / double(slowest.size()) / 1000.0;
    out.slowest_key_pct = slowest.empty() ? 0 : 100.0 * keys / double(slowest.size());
    out.wake_late_p50_ms = percentile(late, 50);
    out.wake_late_p99_ms = percentile(late, 99);
    out.capture_lead_ms = percentile(lead, 50);
    return out;
}

}  // namespace qv::bench
