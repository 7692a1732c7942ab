// The adaptive bitrate against a simulated link: a token-bucket bottleneck with a queue that drops
// what overflows it (on the agent's own send path, where the controller sees its delay and drops,
// or further away, where only the launcher's statistics tell), random loss, the launcher's
// statistics at their interval (with a round trip when it pings). Each trace says which
// bitrate must be reached, and when.
#include "session/bitrate_controller.h"

#include <gtest/gtest.h>

#include "session/link_memory.h"
#include "session/session_control.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

constexpr int64_t kTickUs = 16'667;       // one frame at 60 fps
constexpr double kWireShare = 1.16;       // repair packets, headers and tags
constexpr double kDatagramBytes = 1200;

struct CapStep {
    double at_s;
    double kbps;  // wire; 0: no limit
};

struct CeilingStep {
    double at_s;
    uint32_t kbps;
};

// The bitrate the controller must hold over a span of the run.
struct Expect {
    double from_s, to_s;
    double min_kbps, max_kbps;
};

struct Trace {
    const char* name = "";
    uint32_t ceiling_kbps = 15000;
    std::vector<CapStep> caps;
    bool local = true;         // the bottleneck is on the agent's own send path
    double queue_ms = 60;      // the bottleneck's queue (its tbf latency) beyond its burst
    double burst_bytes = 64 * 1024;
    double random_loss_pct = 0;
    double rtt_ms = 0;         // the launcher's pings: 0 none, else the round trip without a queue
    double rtt_jitter_ms = 0;  // +- around it, uniform
    double report_s = 1.0;     // the launcher's statistics interval
    double reports_stop_s = -1;
    double reports_resume_s = -1;
    std::vector<CeilingStep> ceilings;
    double seconds = 30;
    std::vector<Expect> expects;
    // At most this share of the frames from 3 s on (until queued_until_s) may wait longer than
    // 20 ms in the bottleneck.
    double max_queued_share = 1.0;
    double queued_until_s = 1e9;
    // At most this share of the wire bytes from 3 s on may be dropped by the bottleneck.
    double max_dropped_share = 1.0;
    bool keyframe_every_2s = false;  // the launcher asks for a key frame every two seconds
    // What the picture needs (encoded kbit/s) from a time on; 0: all it is allowed.
    std::vector<CapStep> content;
    // The round trip without a queue grows by this much (ms) from a time on, for good: a route
    // change, a Wi-Fi roam.
    std::vector<CapStep> rtt_steps;
    // The launcher's statistics come as TCP "stats" messages instead of datagrams.
    bool tcp_reports = false;
    // The link estimate the controller gives may not exceed this while a cap holds (0: no bound).
    double max_estimate_kbps = 0;
    // What the controller is told the link carried last time (0: nothing known).
    uint32_t start_kbps = 0;
    // While a cap holds, once the link was measured (from 3 s on), the pacing may not exceed this
    // share of the cap: faster, a frame's datagrams only queue at the cap. (A probe's 1.1 x a
    // rate that may be a little above the cap is the most; 1.5 x the rate would be 1.6 x.)
    double max_pacing_over_cap = 1.4;
};

struct RunResult {
    std::vector<double> rate_kbps;  // per tick
    double highest_estimate_kbps = 0;  // while a cap held
    double highest_pacing_over_cap = 0;  // the pacing over the cap (both wire), from 3 s on
    double lowest_pacing_over_rate = 1e9;  // the pacing over the rate's wire kbit/s
    double queued_share = 0;        // frames from 3 s on that waited more than 20 ms
    double dropped_share = 0;       // wire bytes dropped by the bottleneck from 3 s on
};

class SimulatedLink {
public:
    explicit SimulatedLink(const Trace& t) : t_(t), rng_(24) {}

    RunResult run() {
        RunResult result;
        int64_t now = 1'000'000;
        BitrateController controller(t_.ceiling_kbps, now, t_.start_kbps);
        RateSignals s;
        size_t next_cap = 0, next_ceiling = 0, next_content = 0, next_rtt_step = 0;
        double cap = 0, tokens = t_.burst_bytes, content = 0, rtt_extra_ms = 0;
        SessionControl control;  // the TCP statistics' way in
        double queue = 0;
        double since_report_s = 0, interval_sent = 0, interval_lost = 0;
        size_t late_queued = 0, queued_frames = 0;
        double late_sent = 0, late_dropped = 0;
        bool keyframe_due = false;
        double next_keyframe_s = 2.0;
        const double dt = double(kTickUs) / 1e6;
        for (double t = 0; t < t_.seconds; t += dt, now += kTickUs) {
            while (next_cap < t_.caps.size() && t >= t_.caps[next_cap].at_s) cap = t_.caps[next_cap++].kbps;
            while (next_content < t_.content.size() && t >= t_.content[next_content].at_s)
                content = t_.content[next_content++].kbps;
            while (next_rtt_step < t_.rtt_steps.size() && t >= t_.rtt_steps[next_rtt_step].at_s)
                rtt_extra_ms = t_.rtt_steps[next_rtt_step++].kbps;
            if (t_.tcp_reports) {
                // As the frame loop reads them.
                s.reports = control.receiver_reports.load();
                s.loss_pct = control.packet_loss_pct.load();
                s.rtt_ms = control.rtt_ms.load();
            }
            while (next_ceiling < t_.ceilings.size() && t >= t_.ceilings[next_ceiling].at_s)
                controller.set_ceiling(t_.ceilings[next_ceiling++].kbps, now);
            const uint32_t rate = controller.update(s, now);
            result.rate_kbps.push_back(rate);
            if (cap > 0)
                result.highest_estimate_kbps = std::max(result.highest_estimate_kbps, double(controller.link_estimate_kbps()));
            const double pacing = controller.pacing_kbps(rate);
            if (cap > 0 && t >= 3.0 && controller.link_estimate_kbps() > 0)
                result.highest_pacing_over_cap = std::max(result.highest_pacing_over_cap, pacing / cap);
            if (t >= 1.0)  // (the wire's share is measured over the first second)
                result.lowest_pacing_over_rate = std::min(result.lowest_pacing_over_rate, pacing / (rate * kWireShare));

            // One frame, a key frame (an eighth of a second of the rate) when one was asked for.
            const double picture_kbps = content > 0 ? std::min(double(rate), content) : double(rate);
            double encoded = picture_kbps * 1000.0 / 8.0 * dt;
            if (keyframe_due) encoded += double(rate) * 1000.0 / 8.0 / 8.0;
            keyframe_due = false;
            const double wire = encoded * kWireShare;
            s.encoded_bytes += uint64_t(encoded);
            s.wire_bytes += uint64_t(wire);

            double dropped = 0;
            double delay_ms = 0;
            if (cap > 0) {
                const double rate_bytes = cap * 1000.0 / 8.0;
                tokens = std::min(t_.burst_bytes, tokens + rate_bytes * dt);
                queue += wire;
                const double sent = std::min(queue, tokens);
                tokens -= sent;
                queue -= sent;
                const double limit = rate_bytes * t_.queue_ms / 1000.0 + t_.burst_bytes;
                if (queue > limit) {
                    dropped = queue - limit;
                    queue = limit;
                }
                delay_ms = queue / rate_bytes * 1000.0;
                if (t_.local && queue > rate_bytes * dt) {
                    s.local_capacity_kbps = cap;
                    ++s.local_capacity_samples;
                }
            }
            if (t_.local) {
                s.local_delay_ms = delay_ms;
                ++s.local_delay_samples;
                s.local_drops += uint64_t(dropped / kDatagramBytes);
            } else {
                s.local_delay_ms = 0;  // the local path is clear; the queue is further on
                ++s.local_delay_samples;
            }
            const double random = (wire - dropped) * t_.random_loss_pct / 100.0;
            interval_sent += wire;
            interval_lost += dropped + random;
            if (t >= 3.0) {
                late_queued += delay_ms > 20.0 && t < t_.queued_until_s ? 1 : 0;
                queued_frames += t < t_.queued_until_s ? 1 : 0;
                late_sent += wire;
                late_dropped += dropped;
            }

            since_report_s += dt;
            const bool silent = t_.reports_stop_s >= 0 && t >= t_.reports_stop_s &&
                                (t_.reports_resume_s < 0 || t < t_.reports_resume_s);
            if (since_report_s >= t_.report_s) {
                since_report_s = 0;
                const double loss = interval_sent > 0 ? 100.0 * interval_lost / interval_sent : 0;
                const float rtt = t_.rtt_ms > 0 ? float(t_.rtt_ms + rtt_extra_ms + delay_ms + jitter()) : 0.0f;
                if (!silent) {
                    if (t_.tcp_reports) {
                        accept_launcher_stats(control, rtt, float(loss), now);
                    } else {
                        s.loss_pct = float(loss);
                        s.rtt_ms = rtt;
                        ++s.reports;
                    }
                    // A frame given up (a burst of congestion loss) asks for a key frame.
                    if (interval_lost - interval_sent * t_.random_loss_pct / 100.0 > kDatagramBytes) {
                        ++s.keyframe_requests;
                        keyframe_due = true;
                    }
                }
                interval_sent = interval_lost = 0;
            }
            if (t_.keyframe_every_2s && t >= next_keyframe_s) {
                next_keyframe_s += 2.0;
                ++s.keyframe_requests;
                keyframe_due = true;
            }
        }
        result.queued_share = queued_frames ? double(late_queued) / double(queued_frames) : 0;
        result.dropped_share = late_sent > 0 ? late_dropped / late_sent : 0;
        return result;
    }

private:
    double jitter() {
        if (t_.rtt_jitter_ms <= 0) return 0;
        return std::uniform_real_distribution<double>(-t_.rtt_jitter_ms, t_.rtt_jitter_ms)(rng_);
    }
    const Trace& t_;
    std::minstd_rand rng_;
};

// The encoded bitrate a wire limit leaves room for.
constexpr double encoded_for(double wire_kbps) { return wire_kbps / kWireShare; }

std::vector<Trace> traces() {
    std::vector<Trace> t;
    {
        Trace c;
        c.name = "an 8 Mbit/s cap on the agent's uplink";
        c.caps = {{0, 8000}};
        c.expects = {{2, 30, 0.6 * encoded_for(8000), encoded_for(8000) * 1.3}};
        c.max_queued_share = 0.05;
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "the cap lifted at 15 s";
        c.caps = {{0, 8000}, {15, 0}};
        c.expects = {{2, 15, 0.6 * encoded_for(8000), encoded_for(8000) * 1.3}, {25, 30, 0.93 * 15000, 15000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "no cap";
        c.expects = {{0, 30, 15000, 15000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "no cap, round trips of 80 +- 20 ms: jitter is no queue";
        c.rtt_ms = 80;
        c.rtt_jitter_ms = 20;
        c.expects = {{0, 30, 15000, 15000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "2 % random loss, no cap";
        c.random_loss_pct = 2;
        c.expects = {{0, 30, 0.8 * 15000, 15000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "8 % random loss, no cap: tried once, then tolerated";
        c.random_loss_pct = 8;
        c.expects = {{5, 30, 0.8 * 15000, 15000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "a cap further on, with pings: the round trip grows before anything is lost";
        c.caps = {{0, 8000}};
        c.local = false;
        c.queue_ms = 500;
        c.rtt_ms = 20;
        c.expects = {{6, 30, 0.6 * encoded_for(8000), encoded_for(8000) * 1.35}};
        c.max_dropped_share = 0.01;
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "a cap further on, loss the only sign";
        c.caps = {{0, 8000}};
        c.local = false;
        c.expects = {{4, 30, 0.45 * encoded_for(8000), encoded_for(8000) * 1.5}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "statistics that stop at 10 s and come back at 22 s";
        c.caps = {{0, 8000}};
        c.reports_stop_s = 10;
        c.reports_resume_s = 22;
        // Silent: first held, then lowered step by step to half; back to the cap's share after.
        c.expects = {{2, 12, 0.6 * encoded_for(8000), encoded_for(8000) * 1.3},
                     {19, 22, 0.45 * encoded_for(8000), 0.75 * encoded_for(8000)},
                     {28, 30, 0.6 * encoded_for(8000), encoded_for(8000) * 1.3}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "the launcher lowers its bitrate to 6000 at 5 s and raises it to 20000 at 12 s";
        c.ceilings = {{5, 6000}, {12, 20000}};
        c.expects = {{0, 5, 15000, 15000}, {5.05, 12, 6000, 6000}, {12.05, 30, 20000, 20000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "a raised bitrate beyond a cap is not taken at once";
        c.caps = {{0, 8000}};
        c.ceilings = {{10, 20000}};
        c.expects = {{2, 30, 0.6 * encoded_for(8000), encoded_for(8000) * 1.3}};
        c.max_queued_share = 0.05;
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "a lower bitrate than the cap is kept, and key frames do not count as congestion";
        c.ceiling_kbps = 6000;
        c.caps = {{0, 8000}};
        c.keyframe_every_2s = true;
        c.expects = {{0, 30, 6000, 6000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "a calm picture for 10 s under a cap: the allowance does not run away from what is sent";
        c.caps = {{0, 8000}};
        c.content = {{8, 2000}, {18, 0}};
        c.expects = {{2, 30, 0.6 * encoded_for(8000), encoded_for(8000) * 1.3}};
        c.max_queued_share = 0.05;
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "a link slower than the floor: the floor holds";
        c.caps = {{0, 1000}};
        c.expects = {{3, 30, BitrateController::kFloorKbps, BitrateController::kFloorKbps}};
        t.push_back(c);
    }
    // These launchers' links carried the ceiling last time, so each starts there.
    for (Trace& c : t) c.start_kbps = c.ceiling_kbps;
    return t;
}

// What players met: a bottleneck further on, a path that changes, a ceiling lowered during a
// back-off, statistics over TCP, the start.
std::vector<Trace> field_traces() {
    std::vector<Trace> t;
    {
        Trace c;
        c.name = "the round trip grows by 40 ms at 10 s and stays: a new path, no queue";
        c.rtt_ms = 20;
        c.rtt_steps = {{10, 40}};
        c.expects = {{3, 30, 0.9 * 15000, 15000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "the round trip grows by 35 ms at 8 s and stays, with jitter of +-5 ms";
        c.rtt_ms = 30;
        c.rtt_jitter_ms = 5;
        c.rtt_steps = {{8, 35}};
        c.expects = {{3, 30, 0.9 * 15000, 15000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "the round trip grows by 70 ms at 10 s and by 5 ms more a second later: a step and its tail";
        c.rtt_ms = 12;
        c.rtt_steps = {{10, 70}, {11, 75}};
        c.expects = {{3, 30, 0.9 * 15000, 15000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "an 8 Mbit/s cap on the agent's uplink from 5 s, the ceiling lowered to 6000 at 5.5 s during the back-off";
        c.caps = {{5, 8000}};
        c.ceilings = {{5.5, 6000}};
        c.expects = {{5.6, 30, 0.5 * 6000, 6000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "an 8 Mbit/s cap further on from 5 s, pings, the ceiling lowered to 6000 at 6.5 s during the back-off";
        c.caps = {{5, 8000}};
        c.local = false;
        c.rtt_ms = 20;
        c.ceilings = {{6.5, 6000}};
        c.expects = {{6.6, 30, 0.5 * 6000, 6000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "a cap further on, the launcher's statistics over TCP with pings";
        c.caps = {{0, 8000}};
        c.local = false;
        c.queue_ms = 500;
        c.rtt_ms = 20;
        c.tcp_reports = true;
        c.expects = {{8, 30, 0.6 * encoded_for(8000), encoded_for(8000) * 1.35}};
        c.max_dropped_share = 0.01;
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "a cap further on, the launcher's statistics over TCP, loss the only sign";
        c.caps = {{0, 8000}};
        c.local = false;
        c.tcp_reports = true;
        c.expects = {{6, 30, 0.45 * encoded_for(8000), encoded_for(8000) * 1.5}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "the first back-off on a cap further on takes what got through, not what was sent";
        c.caps = {{0, 8000}};
        c.local = false;
        c.rtt_ms = 20;
        c.max_estimate_kbps = 1.05 * encoded_for(8000);
        t.push_back(c);
    }
    {
        // A flow that fills the queue takes half the link during the loss trial: the loss grows
        // at the lower rate, so it is not the link's own.
        Trace c;
        c.name = "a 12 Mbit/s link further on, loss the only sign, half of it taken by another flow from 2.5 s";
        c.caps = {{0, 12000}, {2.5, 6000}};
        c.local = false;
        c.expects = {{3.5, 30, 0.45 * encoded_for(6000), 1.3 * encoded_for(6000)}};
        t.push_back(c);
    }
    {
        // Loss with no round trip: the estimate is already no more than what got through, and a
        // deeper cut only hands the link to the flow that fills the queue.
        Trace c;
        c.name = "a 12 Mbit/s link further on, loss the only sign, half of it taken by another flow from 5 s";
        c.caps = {{0, 12000}, {5, 6000}};
        c.local = false;
        c.expects = {{8, 30, 0.8 * encoded_for(6000), 1.3 * encoded_for(6000)}};
        c.max_pacing_over_cap = 2.05;  // the pacing of the whole link until the first loss says it halved
        t.push_back(c);
    }
    {
        // The start's jump overflows the queue there, and its late loss names a rate far above the
        // link: past the estimate, probing is not held additive all the way up to that rate.
        Trace c;
        c.name = "the start on an 8 Mbit/s cap further on, loss the only sign, lifted at 12 s: the ceiling by 19 s";
        c.caps = {{0, 8000}, {12, 0}};
        c.local = false;
        c.start_kbps = 0;
        c.expects = {{19, 30, 0.93 * 15000, 15000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "the start, nothing known: a safe share of the ceiling, then up to it";
        c.expects = {{0, 0.5, 0.25 * 15000, 0.5 * 15000}, {3, 30, 15000, 15000}};
        t.push_back(c);
    }
    {
        Trace c;
        c.name = "the start on a 4 Mbit/s link further on, pings: no queue from 3 s to 6 s, after the first back-off";
        c.caps = {{0, 4000}};
        c.local = false;
        c.rtt_ms = 20;
        c.expects = {{0, 0.5, 0.25 * 15000, 0.5 * 15000}, {3, 30, 0.6 * encoded_for(4000), 1.35 * encoded_for(4000)}};
        c.max_queued_share = 0.05;
        c.queued_until_s = 6;
        t.push_back(c);
    }
    return t;
}

void check_trace(const Trace& trace, const RunResult& r) {
    for (const Expect& e : trace.expects) {
        double lowest = 1e9, highest = 0;
        for (size_t i = size_t(e.from_s * 1e6 / kTickUs); i < r.rate_kbps.size() && double(i) * kTickUs / 1e6 < e.to_s; ++i) {
            lowest = std::min(lowest, r.rate_kbps[i]);
            highest = std::max(highest, r.rate_kbps[i]);
        }
        EXPECT_GE(lowest, e.min_kbps - 0.5) << "from " << e.from_s << " s to " << e.to_s << " s";
        EXPECT_LE(highest, e.max_kbps + 0.5) << "from " << e.from_s << " s to " << e.to_s << " s";
    }
    EXPECT_LE(r.queued_share, trace.max_queued_share);
    EXPECT_LE(r.dropped_share, trace.max_dropped_share);
    if (trace.max_estimate_kbps > 0) {
        EXPECT_LE(r.highest_estimate_kbps, trace.max_estimate_kbps);
    }
    EXPECT_LE(r.highest_pacing_over_cap, trace.max_pacing_over_cap) << "the pacing over the cap";
    // A probe must be able to send more than the rate: never paced below it.
    EXPECT_GE(r.lowest_pacing_over_rate, BitrateController::kLeastPacingShare - 0.01);
}

TEST(BitrateController, FieldLinksKeepTheirBitrate) {
    for (const Trace& trace : field_traces()) {
        SCOPED_TRACE(trace.name);
        check_trace(trace, SimulatedLink(trace).run());
    }
}

TEST(BitrateController, TracesReachTheirBitrateInTime) {
    for (const Trace& trace : traces()) {
        SCOPED_TRACE(trace.name);
        check_trace(trace, SimulatedLink(trace).run());
    }
}

// What reaches the encoder: x264 takes a step of 2 % at any time; a backend whose change costs a
// key frame takes 10 % at most once a second; a bitrate above a lowered ceiling always comes down.
TEST(BitrateChangeWorthIt, SmallStepsWaitButTheCeilingIsNeverExceeded) {
    using std::chrono::microseconds;
    struct Case {
        const char* name;
        uint32_t applied, target, ceiling;
        bool costly;
        int64_t since_us;
        bool apply;
    } const kCases[] = {
        {"the same rate", 10000, 10000, 15000, false, 5'000'000, false},
        {"the first rate", 0, 8000, 15000, true, 0, true},
        {"x264, 1.5 % up", 10000, 10150, 15000, false, 5'000'000, false},
        {"x264, 2.5 % down at once", 10000, 9750, 15000, false, 0, true},
        {"key frame per change, 5 % after a while", 10000, 10500, 15000, true, 5'000'000, false},
        {"key frame per change, 15 % within the second", 10000, 11500, 15000, true, 999'999, false},
        {"key frame per change, 15 % after a second", 10000, 11500, 15000, true, 1'000'000, true},
        {"x264, ceiling lowered by 1 %", 15000, 14850, 14850, false, 0, true},
        {"key frame per change, ceiling lowered by 5 % within the second", 15000, 14250, 14250, true, 1000,
         true},
        {"key frame per change, below the ceiling, 5 % down", 10000, 9500, 15000, true, 5'000'000, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bitrate_change_worth_it(c.applied, c.target, c.ceiling, c.costly, microseconds(c.since_us)),
                  c.apply);
    }
}

// A backend whose change costs a key frame or a re-open: a few levels of the ceiling, down at once
// (at most once a second), up one level only after the target stayed 10 % above it for a while.
TEST(BitrateLevels, DownAtOnceUpSlowlyOneLevelAtATime) {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    constexpr uint32_t kCeiling = 15000, kFloor = 1000;
    struct Case {
        const char* name;
        uint32_t applied, target;
        int64_t since_change_s, above_s;
        uint32_t level;
    } const kCases[] = {
        {"the first bitrate: the level at or below the target", 0, 7000, 0, 0, 6750},
        {"a small dip below the level in use goes one level down", 15000, 14000, 5, 0, 12000},
        {"a deep cut goes straight to its level", 15000, 4000, 5, 0, 3750},
        {"down waits a second after the last change", 15000, 4000, 0, 0, 15000},
        {"a cut below the lowest share ends at the floor", 2700, 500, 5, 0, kFloor},
        {"up needs 10 % above the next level", 9000, 12500, 10, 10, 9000},
        {"up needs the target to stay above for 4 s", 9000, 13300, 10, 3, 9000},
        {"up one level once it stayed", 9000, 13300, 10, 4, 12000},
        {"up only one level, however high the target", 4000, 15000, 10, 10, 4950},
        {"up waits 4 s after the last change", 9000, 13300, 3, 10, 9000},
        {"the top level needs no 10 % above the ceiling", 12000, 15000, 10, 10, 15000},
        {"a lowered ceiling below the level in use comes down at once", 20000, 15000, 0, 0, 15000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bitrate_level_for(c.applied, c.target, kCeiling, kFloor, seconds(c.since_change_s), seconds(c.above_s)),
                  c.level);
    }
}

TEST(PictureNeeds, ScalesWithPixelsPerSecond) {
    EXPECT_EQ(picture_needs_kbps(1920, 1080, 60), 5000u);
    EXPECT_EQ(picture_needs_kbps(1920, 1080, 30), 2500u);
    EXPECT_EQ(picture_needs_kbps(2560, 1440, 60), 8889u);
    EXPECT_EQ(picture_needs_kbps(1280, 720, 60), 2222u);
}

// The start: the last estimate for the same launcher address while it is recent, else a safe
// share of the ceiling; never above the ceiling.
TEST(BitrateStart, LastEstimateForTheSameLauncherElseASafeShare) {
    LinkMemory memory;
    constexpr int64_t kMinute = 60'000'000;
    memory.remember("10.0.0.7", 8200, 1 * kMinute);
    memory.remember("10.0.0.9", 3000, 2 * kMinute);
    memory.remember("10.0.0.9", 5100, 3 * kMinute);
    struct Case {
        const char* name;
        const char* address;
        int64_t now_us;
        uint32_t ceiling;
        uint32_t start;
    } const kCases[] = {
        {"the same launcher, a minute later", "10.0.0.7", 2 * kMinute, 15000, 8200},
        {"the latest of two sessions counts", "10.0.0.9", 4 * kMinute, 15000, 5100},
        {"another launcher: a safe share", "10.0.0.8", 2 * kMinute, 15000, 6000},
        {"too long ago: a safe share", "10.0.0.7", 1 * kMinute + LinkMemory::kRecentUs + 1, 15000, 6000},
        {"never above a lower ceiling", "10.0.0.7", 2 * kMinute, 6000, 6000},
        {"a safe share never under the floor", "10.0.0.8", 0, 2000, 1000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const uint32_t start = BitrateController::start_kbps_for(c.ceiling, memory.recall(c.address, c.now_us));
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(BitrateController(c.ceiling, c.now_us, memory.recall(c.address, c.now_us)).target_kbps(), c.start);
    }
}

}  // namespace
}  // namespace qv
