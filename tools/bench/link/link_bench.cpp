// link_bench: the real agent streaming a real, moving desktop to the reference launcher over a
// real link between network namespaces that carries less than the launcher asks for (a token
// bucket on the agent's uplink or on a router further on, random loss, delay and jitter, a delay
// that changes for good, a bulk TCP download sharing the link), with and without the adaptive
// bitrate. Figures from what the launcher decoded and when, and from the agent's own log of its
// bitrate; a plot of the bitrate over time, one line a run, and one plot per run.
//
//   link_bench [--seconds 30] [--runs nocap,off,cap,...] [--plot FILE] [--keep]
//   link_bench --help
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/impaired_link.h"
#include "tools/bench/bench_targets.h"
#include "tools/bench/session/bench_desktop.h"
#include "tools/bench/session/bench_process.h"
#include "tools/bench/session/bench_run.h"

namespace qv::bench {
namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080, kFps = 60, kCeilingKbps = 15000;
constexpr double kSettledS = 3.0;  // figures "from 3 s on" leave the start out
constexpr uint16_t kPortBase = 40000;  // inside the namespaces made for the run

constexpr double kRouterSettledS = 4.0;  // the router runs judge "from 4 s on"
constexpr uint16_t kDownloadPort = 5201;
constexpr const char* kPython = "/usr/bin/python3";  // Debian's, whatever PATH says

struct CapChange {
    double at_s;  // stream time
    int kbit;     // 0: lifted
};

struct DelayChange {
    double at_s;
    int agent_to_launcher_ms, launcher_to_agent_ms;
};

struct RunPlan {
    const char* name = "";
    const char* link_text = "";  // the link, for the table
    bool adaptive = true;
    fault::Impairment link = {};
    std::vector<CapChange> changes = {};
    bool ping = false;                    // the launcher pings every 250 ms
    std::vector<DelayChange> delays = {};  // wirefilter's delay, changed mid-run
    double download_from_s = -1;         // a bulk TCP flow agent -> launcher from then on
    double download_s = 0;               // for this long
    int lowered_ceiling_kbps = 0;        // the launcher's set_settings bitrate ...
    double lowered_ceiling_at_s = 0;     // ... at this stream time
};

const std::vector<RunPlan>& plans() {
    static const std::vector<RunPlan> kPlans = {
        {.name = "nocap", .link_text = "no cap", .adaptive = true},
        {.name = "off", .link_text = "8 Mbit/s tbf on the agent's uplink, switch off", .adaptive = false,
         .link = {.rate_kbit = 8000}},
        {.name = "cap", .link_text = "8 Mbit/s tbf on the agent's uplink", .adaptive = true, .link = {.rate_kbit = 8000}},
        {.name = "cap-shallow", .link_text = "8 Mbit/s tbf on the agent's uplink, 20 ms (20 KB) of queue", .adaptive = true,
         .link = {.rate_kbit = 8000, .queue_ms = 20}},
        {.name = "lift", .link_text = "8 Mbit/s tbf on the agent's uplink, lifted at 15 s", .adaptive = true,
         .link = {.rate_kbit = 8000}, .changes = {{15, 0}}},
        {.name = "loss-off", .link_text = "no cap, 2 % random loss, switch off", .adaptive = false,
         .link = {.loss_pct = 2}},
        {.name = "loss", .link_text = "no cap, 2 % random loss", .adaptive = true, .link = {.loss_pct = 2}},
        {.name = "steps", .link_text = "cap 12 -> 6 -> 3 -> 12 Mbit/s every 8 s, 40 +- 10 ms each way", .adaptive = true,
         .link = {.delay_ms = 40, .jitter_ms = 10, .rate_kbit = 12000},
         .changes = {{8, 6000}, {16, 3000}, {24, 12000}}},
        {.name = "router",
         .link_text = "8 Mbit/s tbf on a router between the ends (60 ms = 60 KB of queue), lifted at 15 s, no pings",
         .adaptive = true, .link = {.rate_kbit = 8000, .queue_ms = 60, .router = true}, .changes = {{15, 0}}},
        {.name = "router-ping",
         .link_text = "8 Mbit/s tbf on a router between the ends (60 ms = 60 KB of queue), lifted at 15 s, pings every 250 ms",
         .adaptive = true, .link = {.rate_kbit = 8000, .queue_ms = 60, .router = true}, .changes = {{15, 0}}, .ping = true},
        {.name = "router-shallow",
         .link_text = "8 Mbit/s tbf on a router between the ends, 20 ms (20 KB) of queue, no pings",
         .adaptive = true, .link = {.rate_kbit = 8000, .queue_ms = 20, .router = true}},
        {.name = "share-off",
         .link_text = "12 Mbit/s tbf on a router (60 ms = 90 KB of queue), a bulk TCP download in the same direction 5-25 s, switch off",
         .adaptive = false, .link = {.rate_kbit = 12000, .queue_ms = 60, .router = true}, .download_from_s = 5,
         .download_s = 20},
        {.name = "share",
         .link_text = "12 Mbit/s tbf on a router (60 ms = 90 KB of queue), a bulk TCP download in the same direction 5-25 s",
         .adaptive = true, .link = {.rate_kbit = 12000, .queue_ms = 60, .router = true}, .download_from_s = 5,
         .download_s = 20},
        {.name = "delay-step",
         .link_text = "no cap, 5 ms each way, +40 ms agent -> launcher from 10 s on (wirefilter), pings every 250 ms",
         .adaptive = true, .link = {.delay_ms = 5}, .ping = true, .delays = {{10, 45, 5}}},
        {.name = "drain",
         .link_text = "no cap until 8 s, then 8 Mbit/s tbf on the agent's uplink; the ceiling 15 -> 6 Mbit/s at 8.4 s",
         .adaptive = true, .changes = {{8, 8000}}, .lowered_ceiling_kbps = 6000, .lowered_ceiling_at_s = 8.4},
    };
    return kPlans;
}

struct Options {
    double seconds = 30;
    std::vector<std::string> runs;  // empty: all
    std::string plot = QV_BENCH_PLOT;
    std::string agent = QV_BENCH_AGENT;
    std::string launcher = QV_BENCH_LAUNCHER;
    std::string rate_control;  // the agent's --rate-control; empty: its default
    bool keep = false;
    bool help = false;
};

const char* kUsage = R"(usage: link_bench [options]

Streams a private Xvfb desktop with moving, noisy video (ffplay on testsrc2 with temporal noise,
1920x1080@60) from the agent to the reference launcher (its default statistics interval) at a
15 Mbit/s ceiling over a link between network namespaces, and checks:
  nocap     no cap, --adaptive-bitrate: time-average bitrate >= 97 % of the ceiling; no key
            frame but the first and the encoder's own every 30 s (its latency is shown as the
            machine's own, without a queue)
  off       an 8 Mbit/s cap (tbf on the agent's uplink), switch off: figures only
  cap       the same cap, with the switch: >= 95 % of the frames sent from 3 s on decode;
            latency p95 <= 40 ms (from 3 s on); <= 3 key frames after the first (the
            encoder's own every 30 s aside)
  cap-shallow  the same cap with a queue of 20 ms (20 KB) instead of tbf's 60 ms of latency: the
            targets of "cap"
  lift      the cap lifted at 15 s: the bitrate back to >= 93 % of the ceiling within 10 s
  loss-off  no cap, 2 % random loss (nftables), switch off: figures, the reference for "loss"
  loss      the same with the switch: the bitrate >= 80 % of the ceiling (from 3 s on); frames
            decoded as without the switch (within one percentage point)
  steps     cap 12 -> 6 -> 3 -> 12 Mbit/s every 8 s with 40 +- 10 ms each way (wirefilter):
            >= 90 % of the frames decode over the run
  router    an 8 Mbit/s tbf (60 ms of queue) on a router namespace between the two ends, where
            the agent's own transmit stamps see no queue, lifted at 15 s; the launcher does not
            ping: >= 95 % of the frames whole from 4 s to the lift, latency p95 <= 90 ms there;
            back to >= 93 % of the ceiling within 10 s of the lift
  router-ping  the same with the launcher pinging every 250 ms: p95 <= 50 ms
  router-shallow  the router's 8 Mbit/s tbf with a queue of 20 ms (20 KB), for the whole run, no
            pings: >= 95 % of the frames whole from 4 s on, latency p95 <= 90 ms there
  share-off a 12 Mbit/s tbf on a router; a bulk TCP flow in the same direction (agent side to
            launcher side) from 5 s to 25 s; switch off: figures
  share     the same with the switch, over the download: >= 95 % of the frames whole, latency
            p95 <= 80 ms, the stream >= 40 % of the link and the TCP flow >= 25 %
  delay-step  no cap, 5 ms each way, the launcher pinging every 250 ms; from 10 s on 40 ms more
            from the agent to the launcher, for good (wirefilter): the bitrate >= 90 % of the
            ceiling from 3 s on
  drain     no cap until 8 s, then an 8 Mbit/s tbf on the agent's uplink; at 8.4 s, during the
            back-off, the launcher lowers its bitrate to 6 Mbit/s: the bitrate never below 50 %
            of the new ceiling (nor above it) from then on
and plots the agent's bitrate over time, one line a run, and each run on its own with the rate
the launcher received, the cap and the TCP flow (gnuplot).

options:
  --seconds S      stream time per run (default 30; the lift and the steps keep their times)
  --runs LIST      comma-separated runs (default: all, in the order above)
  --plot FILE      the plot of every run (default link_bench_bitrate.png in the build
                   directory); each run's own beside it, FILE's name with -RUN before .png
  --agent PATH     quovia-agent binary (default: the one of this build)
  --launcher PATH  qv-launcher binary (default: the one of this build)
  --rate-control R the agent's software H.264 rate control: qp or vbv (default: the agent's own)
  --keep           keep the scratch directory (logs of every process)
  --help           this text

Needs root (network namespaces), ip, tc, nft, vde_switch and wirefilter, Xvfb, ffplay, gnuplot
and /usr/bin/python3 (the TCP flow).
Exit status: 0 every target met, 1 a target missed, 2 bad command line, 3 a run could not be set up.
)";

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
    CommandLine args(argc, argv);
    for (std::string name; args.next(name);) {
        auto value = [&](std::string& out) { return args.value(out, error); };
        std::string v;
        if (name == "--help" || name == "-h") {
            o.help = true;
        } else if (name == "--keep") {
            o.keep = true;
        } else if (name == "--seconds") {
            if (!value(v)) return false;
            o.seconds = std::atof(v.c_str());
            if (o.seconds < 10) return error = "--seconds must be at least 10", false;
        } else if (name == "--runs") {
            if (!value(v)) return false;
            o.runs = split(v, ',');
            for (const auto& r : o.runs)
                if (std::none_of(plans().begin(), plans().end(), [&](const RunPlan& p) { return r == p.name; }))
                    return error = "unknown run '" + r + "'", false;
        } else if (name == "--plot") {
            if (!value(o.plot)) return false;
        } else if (name == "--agent") {
            if (!value(o.agent)) return false;
        } else if (name == "--launcher") {
            if (!value(o.launcher)) return false;
        } else if (name == "--rate-control") {
            if (!value(o.rate_control)) return false;
            if (o.rate_control != "qp" && o.rate_control != "vbv")
                return error = "--rate-control takes qp or vbv", false;
        } else {
            return error = "unknown option '" + name + "'", false;
        }
    }
    return true;
}

// --- what one run measured -----------------------------------------------------------

struct Step {
    double at_s;
    double kbps;
};

// One complete access unit at the launcher, in stream time.
struct FrameRow {
    long long id;
    double capture_s;  // -1: no capture time
    double arrival_s;
    long long bytes;
    bool decoded;
};

// Frames sent and whole, and latency, over a span of stream time.
struct SpanFigures {
    long long sent = 0, whole = 0;
    double p50 = 0, p95 = 0;
    double share_whole() const { return sent > 0 ? double(whole) / double(sent) : 0; }
};

struct RunFigures {
    long long frames_sent = 0;
    long long keyframes_after_first = 0;
    long long periodic_keyframes = 0;  // of those, the encoder's own every 30 s
    long long key_frames_received = 0;
    long long decoded = 0;
    long long sent_settled = 0;     // frames sent from 3 s on
    long long decoded_settled = 0;  // of which decoded
    double latency_p50 = 0, latency_p95 = 0;  // from 3 s on
    double received_kbps = 0;
    long long cap_drops = -1;
    double stream_s = 0;
    std::vector<Step> bitrate;  // the agent's, from stream start
    std::vector<CapChange> applied_changes;
    std::vector<FrameRow> rows;
    double wire_share = 1.0;           // the launcher's wire bytes over its bitstream bytes
    std::vector<Step> download_kbps;   // the TCP flow's goodput, per half second, at its end
    std::string ceiling_phase;         // what the controller was doing when the ceiling fell
    double ceiling_changed_s = -1;

    // Frame ids run on without a gap on the wire, so those sent in a span lie between the first
    // and the last received in it.
    SpanFigures span(double from_s, double to_s) const {
        SpanFigures out;
        long long first = -1, last = -1;
        std::vector<double> latencies;
        for (const FrameRow& r : rows) {
            if (r.capture_s < from_s || r.capture_s >= to_s) continue;
            first = first < 0 ? r.id : std::min(first, r.id);
            last = std::max(last, r.id);
            latencies.push_back((r.arrival_s - r.capture_s) * 1000.0);
        }
        if (first < 0) return out;
        if (to_s >= stream_s) last = std::max(last, frames_sent - 1);  // frames lost at the very end count too
        out.sent = last - first + 1;
        for (const FrameRow& r : rows)
            if (r.id >= first && r.id <= last && r.decoded) ++out.whole;
        out.p50 = percentile(latencies, 50);
        out.p95 = percentile(latencies, 95);
        return out;
    }
    // What reached the launcher over a span, on the wire (kbit/s).
    double received_wire_kbps(double from_s, double to_s) const {
        double bytes = 0;
        for (const FrameRow& r : rows)
            if (r.arrival_s >= from_s && r.arrival_s < to_s) bytes += double(r.bytes);
        return to_s > from_s ? bytes * wire_share * 8.0 / 1000.0 / (to_s - from_s) : 0;
    }
    double download_kbps_over(double from_s, double to_s) const {
        double sum = 0;
        int n = 0;
        for (const Step& s : download_kbps)
            if (s.at_s > from_s && s.at_s <= to_s) sum += s.kbps, ++n;
        return n > 0 ? sum / n : 0;
    }

    double share_decoded() const { return frames_sent > 0 ? double(decoded) / double(frames_sent) : 0; }
    // The key frames the session caused: the periodic ones come whatever the link does.
    long long asked_keyframes() const { return keyframes_after_first - periodic_keyframes; }
    double share_decoded_settled() const {
        return sent_settled > 0 ? double(decoded_settled) / double(sent_settled) : 0;
    }
    double bitrate_at(double t) const {
        double kbps = bitrate.empty() ? 0 : bitrate.front().kbps;
        for (const Step& s : bitrate)
            if (s.at_s <= t) kbps = s.kbps;
        return kbps;
    }
    double average_kbps(double from_s) const {
        double sum = 0;
        const double to = stream_s;
        if (to <= from_s) return 0;
        for (size_t i = 0; i < bitrate.size(); ++i) {
            const double a = std::max(bitrate[i].at_s, from_s);
            const double b = std::min(i + 1 < bitrate.size() ? bitrate[i + 1].at_s : to, to);
            if (b > a) sum += bitrate[i].kbps * (b - a);
        }
        // Before the first step the ceiling held.
        if (!bitrate.empty() && bitrate.front().at_s > from_s)
            sum += kCeilingKbps * (std::min(bitrate.front().at_s, to) - from_s);
        return sum / (to - from_s);
    }
    double lowest_kbps(double from_s) const {
        double lowest = bitrate_at(from_s);
        for (const Step& s : bitrate)
            if (s.at_s >= from_s && s.at_s <= stream_s) lowest = std::min(lowest, s.kbps);
        return lowest;
    }
};

// "[YYYY-MM-DD HH:MM:SS.uuuuuu]": seconds since midnight.
std::optional<double> line_time_s(const std::string& line) {
    int h = 0, m = 0;
    double s = 0;
    if (line.size() < 28 || std::sscanf(line.c_str() + 12, "%d:%d:%lf", &h, &m, &s) != 3) return std::nullopt;
    return h * 3600.0 + m * 60.0 + s;
}

// The agent's bitrate over the stream, from its log: the ceiling at the "Streaming:" line, then
// every change it made (its DEBUG line per change).
bool read_agent_log(const std::string& text, RunFigures& f, std::string& error) {
    std::istringstream lines(text);
    std::optional<double> start, end;
    static const std::regex kChange(R"(Session: bitrate [0-9]+ → ([0-9]+) kbps)");
    static const std::regex kStart(R"(Session: adaptive bitrate on .* starting at ([0-9]+) kbps)");
    static const std::regex kCeiling(R"(Session: ceiling [0-9]+ → [0-9]+ kbps \(phase ([a-z]+)\))");
    for (std::string line; std::getline(lines, line);) {
        const auto t = line_time_s(line);
        if (!t) continue;
        if (!start && line.find("Streaming: ") != std::string::npos) {
            start = *t;
            f.bitrate.push_back({0, double(kCeilingKbps)});
        }
        std::smatch m;
        if (start && f.bitrate.size() == 1 && std::regex_search(line, m, kStart)) f.bitrate.front().kbps = std::stod(m[1]);
        if (start && f.ceiling_phase.empty() && std::regex_search(line, m, kCeiling)) {
            f.ceiling_phase = m[1];
            f.ceiling_changed_s = *t - *start;
        }
        if (start && std::regex_search(line, m, kChange)) f.bitrate.push_back({*t - *start, std::stod(m[1])});
        if (start && !end && line.find("Session end (") != std::string::npos) end = *t;
    }
    if (!start || !end) return error = "no stream in the agent's log", false;
    f.stream_s = *end - *start;
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(Session end \([a-z_]+\): ([0-9]+) frames)")))
        return error = "no end line in the agent's log", false;
    f.frames_sent = std::stoll(m[1]);
    // Every key frame after the first (forced on request, after frames dropped behind the sender,
    // or the encoder's own every 30 s), as the adaptive bitrate's end line counts them; without it,
    // the requests that were served.
    const std::regex end_count(R"(([0-9]+) key frame\(s\) after the first \(([0-9]+) periodic\))");
    if (std::regex_search(text, m, end_count)) {
        f.keyframes_after_first = std::stoll(m[1]);
        f.periodic_keyframes = std::stoll(m[2]);
    } else if (std::regex_search(text, m, std::regex(R"(media feedback [0-9]+ packet\(s\), ([0-9]+) forced keyframe)")))
        f.keyframes_after_first = std::stoll(m[1]);
    return true;
}

// Frames the launcher completed: latency and decoding from 3 s on (capture times are on this
// machine's monotonic clock, as is `stream_start`).
void read_frame_log(const std::string& text, double stream_start, RunFigures& f) {
    std::istringstream lines(text);
    std::vector<double> latencies;
    long long first_settled_id = -1;
    struct Row {
        long long id;
        int decoded;
    };
    std::vector<Row> rows;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream row(line);
        long long id = 0, arrival = 0, capture = 0, bytes = 0;
        int key = 0, decoded = 0;
        if (!(row >> id >> arrival >> capture >> key >> bytes >> decoded)) continue;
        rows.push_back({id, decoded});
        f.rows.push_back({id, capture == 0 ? -1.0 : double(capture) / 1e6 - stream_start,
                          double(arrival) / 1e6 - stream_start, bytes, decoded > 0});
        if (capture == 0 || double(capture) / 1e6 - stream_start < kSettledS) continue;
        if (first_settled_id < 0 || id < first_settled_id) first_settled_id = id;
        latencies.push_back(double(arrival - capture) / 1e3);
    }
    if (first_settled_id >= 0) {
        f.sent_settled = std::max(0LL, f.frames_sent - first_settled_id);
        for (const Row& r : rows)
            if (r.id >= first_settled_id) f.decoded_settled += r.decoded > 0 ? 1 : 0;
    }
    f.latency_p50 = percentile(latencies, 50);
    f.latency_p95 = percentile(latencies, 95);
}

// --- one run --------------------------------------------------------------------------

// The download's two ends: a server on the launcher's side that counts what arrives (monotonic
// time and bytes so far, every half second) and a client on the agent's side that writes 64 KiB
// blocks for a bounded time.
const char* kDownloadServer = R"(import socket, sys, time
ip, port, out = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "w")
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((ip, port)); s.listen(1)
print("listening", flush=True)
c, _ = s.accept(); total = 0; last = 0.0
while True:
    b = c.recv(1 << 16)
    if not b: break
    total += len(b); now = time.monotonic()
    if now - last >= 0.5: out.write("%.3f %d\n" % (now, total)); out.flush(); last = now
out.write("%.3f %d\n" % (time.monotonic(), total))
)";
const char* kDownloadClient = R"(import socket, sys, time
ip, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
c = socket.create_connection((ip, port), timeout=10); block = b"q" * 65536; end = time.monotonic() + seconds
while time.monotonic() < end: c.sendall(block)
c.close()
)";

// The server's lines as goodput per interval, at the interval's end in stream time.
std::vector<Step> read_download(const std::string& text, double stream_start) {
    std::vector<Step> out;
    std::istringstream lines(text);
    double t0 = -1, b0 = 0;
    for (double t, b; lines >> t >> b;) {
        if (t0 >= 0 && t > t0) out.push_back({t - stream_start, (b - b0) * 8.0 / 1000.0 / (t - t0)});
        t0 = t, b0 = b;
    }
    return out;
}

struct TimedAction {
    double at_s;
    std::function<bool(std::string&)> act;
};

bool run_plan(const Options& o, const RunPlan& plan, const Desktop& desktop, const std::string& dir,
              RunFigures& f, std::string& error) {
    std::filesystem::create_directories(dir);
    fault::ImpairedLink link(plan.link);
    if (!link.ok()) return error = "cannot make the link: " + link.error(), false;
    const Credentials id = make_credentials();
    const std::string log = dir + "/agent.log", frames = dir + "/frames.log";
    std::vector<std::string> agent_args = link.agent_command_prefix();
    for (const std::string& a :
         {o.agent, std::string("--verbose"), std::string("-v"), std::string("--capture"), std::string("x11"),
          std::string("--display"), desktop.display(), std::string("--encoder"), std::string("x264"),
          std::string("--port-base"), std::to_string(kPortBase), std::string("--token-sha256"), id.hash,
          std::string("--reconnect-grace"), std::string("0")})
        agent_args.push_back(a);
    agent_args.push_back(plan.adaptive ? "--adaptive-bitrate" : "--no-adaptive-bitrate");
    if (!o.rate_control.empty()) agent_args.insert(agent_args.end(), {"--rate-control", o.rate_control});
    Child agent, launcher, server, client;
    const bool download = plan.download_from_s >= 0;
    if (download) {
        std::ofstream(dir + "/server.py") << kDownloadServer;
        std::ofstream(dir + "/client.py") << kDownloadClient;
        std::vector<std::string> argv = link.launcher_command_prefix();
        for (const std::string& a : {std::string(kPython), dir + "/server.py", link.launcher_ip(),
                                     std::to_string(kDownloadPort), dir + "/download.log"})
            argv.push_back(a);
        if (!server.start(argv, {}, dir + "/server.out", dir + "/server.err") ||
            !wait_for_text(dir + "/server.out", "listening", 10))
            return error = "the download's server did not start; see " + dir, false;
    }
    // The agent's stop channel lives in its runtime directory: with one of its own, another agent of
    // this user (another benchmark's, a developer's) neither refuses it nor is stopped by it.
    const std::string runtime = dir + "/run";
    std::error_code made;
    std::filesystem::create_directories(runtime, made);
    if (!made) std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, made);
    if (made) return error = "cannot make " + runtime + ": " + made.message(), false;
    if (!agent.start(agent_args, {"QV_LOG_FILE=" + log, "XDG_RUNTIME_DIR=" + runtime}, dir + "/agent.out",
                     dir + "/agent.err"))
        return error = "cannot start " + o.agent, false;
    if (!wait_for_text(log, "TcpControlServer: listening on port", 30))
        return error = "the agent did not start listening; see " + log, false;
    std::vector<std::string> launcher_args = link.launcher_command_prefix();
    for (const std::string& a :
         {o.launcher, std::string("--host"), link.agent_ip(), std::string("--bind"), link.launcher_ip(),
          std::string("--port-base"), std::to_string(kPortBase), std::string("--token"), id.token,
          std::string("--width"), std::to_string(kWidth), std::string("--height"), std::to_string(kHeight),
          std::string("--fps"), std::to_string(kFps), std::string("--bitrate"), std::to_string(kCeilingKbps),
          std::string("--duration"), fmt("%.1f", o.seconds), std::string("--end-session"), std::string("--frame-log"),
          frames})
        launcher_args.push_back(a);
    if (plan.ping)
        for (const char* a : {"--ping", "--ping-interval", "0.25"}) launcher_args.push_back(a);
    if (plan.lowered_ceiling_kbps > 0) {
        launcher_args.push_back("--set-bitrate");
        launcher_args.push_back(fmt("%d@%.2f", plan.lowered_ceiling_kbps, plan.lowered_ceiling_at_s));
    }
    if (!launcher.start(launcher_args, {}, dir + "/launcher.out", dir + "/launcher.err"))
        return error = "cannot start " + o.launcher, false;
    if (!wait_for_text(log, "Streaming: ", 60)) return error = "the agent never streamed; see " + log, false;
    const double stream_start = now_s();
    std::vector<TimedAction> actions;
    for (const CapChange& c : plan.changes)
        actions.push_back({c.at_s, [&link, &f, c, stream_start](std::string& why) {
                               if (!link.set_rate_kbit(c.kbit)) return why = "cannot change the cap: " + link.error(), false;
                               f.applied_changes.push_back({now_s() - stream_start, c.kbit});
                               return true;
                           }});
    for (const DelayChange& d : plan.delays)
        actions.push_back({d.at_s, [&link, d](std::string& why) {
                               if (link.set_delay_ms(d.agent_to_launcher_ms, d.launcher_to_agent_ms)) return true;
                               return why = "cannot change the delay: " + link.error(), false;
                           }});
    if (download)
        actions.push_back({plan.download_from_s, [&](std::string& why) {
                               std::vector<std::string> argv = link.agent_command_prefix();
                               for (const std::string& a : {std::string(kPython), dir + "/client.py", link.launcher_ip(),
                                                            std::to_string(kDownloadPort), fmt("%.1f", plan.download_s)})
                                   argv.push_back(a);
                               if (client.start(argv, {}, dir + "/client.out", dir + "/client.err")) return true;
                               return why = "cannot start the download", false;
                           }});
    std::sort(actions.begin(), actions.end(), [](const TimedAction& a, const TimedAction& b) { return a.at_s < b.at_s; });
    for (const TimedAction& a : actions) {
        if (a.at_s >= o.seconds) break;
        sleep_until_s(stream_start + a.at_s);
        if (!a.act(error)) return false;
    }
    const int launcher_rc = launcher.wait_exit(o.seconds + 90);
    f.cap_drops = link.rate_cap_drops();
    wait_for_text(log, "Session end: per frame", 15);
    agent.signal(SIGTERM);
    agent.wait_exit(15);
    if (download) {
        client.wait_exit(plan.download_s + 15);
        server.wait_exit(15);
        f.download_kbps = read_download(read_text(dir + "/download.log"), stream_start);
    }
    if (launcher_rc != 0 && launcher_rc != 4)
        return error = "the launcher failed (" + std::to_string(launcher_rc) + "); see " + dir, false;
    if (!read_agent_log(read_text(log), f, error)) return error += "; see " + log, false;
    const nlohmann::json s = launcher_summary(dir + "/launcher.out");
    if (!s.is_object()) return error = "no summary from the launcher; see " + dir, false;
    f.decoded = s.value("frames_decoded", 0LL);
    f.key_frames_received = s.value("key_frames", 0LL);
    f.received_kbps = s.value("bitrate_kbps", 0.0);
    const double bytes = s.value("bytes", 0.0), wire = s.value("wire_bytes", 0.0);
    if (bytes > 0 && wire > 0) f.wire_share = wire / bytes;
    read_frame_log(read_text(frames), stream_start, f);
    if (plan.lowered_ceiling_kbps > 0 && f.ceiling_changed_s < 0) f.ceiling_changed_s = plan.lowered_ceiling_at_s;
    return true;
}

// --- the report and the plot ----------------------------------------------------------

// Until the cap lifts (or the end): the span a run's bottleneck is judged over.
double capped_until(const RunFigures& f) {
    for (const CapChange& c : f.applied_changes)
        if (c.kbit == 0) return c.at_s;
    return f.stream_s;
}

void describe(const RunPlan& plan, const RunFigures& f) {
    Targets::info(fmt("%s [%s]: %lld frames sent in %.1f s, %lld decoded (%.1f %%); from 3 s on %lld of %lld (%.1f %%)",
                      plan.name, plan.link_text, f.frames_sent, f.stream_s, f.decoded, 100 * f.share_decoded(),
                      f.decoded_settled, f.sent_settled, 100 * f.share_decoded_settled()));
    Targets::info(fmt("%s: latency from 3 s on p50 %.1f ms, p95 %.1f ms; key frames %lld after the first "
                      "(%lld periodic; %lld received); received %.0f kbit/s; the cap dropped %lld datagram(s)",
                      plan.name, f.latency_p50, f.latency_p95, f.keyframes_after_first, f.periodic_keyframes,
                      f.key_frames_received, f.received_kbps, f.cap_drops));
    if (plan.link.router && plan.download_from_s < 0) {
        const double until = capped_until(f);
        const SpanFigures c = f.span(kRouterSettledS, until);
        const std::string span = plan.changes.empty() ? std::string("from 4 s on") : fmt("from 4 s to the lift at %.1f s", until);
        Targets::info(fmt("%s: %s %lld of %lld frames whole (%.1f %%), latency p50 %.1f ms, p95 %.1f ms", plan.name,
                          span.c_str(), c.whole, c.sent, 100 * c.share_whole(), c.p50, c.p95));
    }
    if (plan.download_from_s >= 0) {
        const double a = plan.download_from_s, b = plan.download_from_s + plan.download_s;
        const SpanFigures c = f.span(a, b);
        Targets::info(fmt("%s: during the download (%.0f-%.0f s) %lld of %lld frames whole (%.1f %%), latency p50 %.1f ms, "
                          "p95 %.1f ms; the stream %.0f kbit/s on the wire, the TCP flow %.0f kbit/s",
                          plan.name, a, b, c.whole, c.sent, 100 * c.share_whole(), c.p50, c.p95,
                          f.received_wire_kbps(a, b), f.download_kbps_over(a, b)));
    }
    if (plan.lowered_ceiling_kbps > 0)
        Targets::info(fmt("%s: the ceiling fell at %.2f s, the controller's phase then: %s", plan.name,
                          f.ceiling_changed_s, f.ceiling_phase.empty() ? "(not in the log)" : f.ceiling_phase.c_str()));
    std::string timeline;
    for (double t = 0; t <= f.stream_s; t += 2) timeline += fmt(" %.0f", f.bitrate_at(t));
    Targets::info(fmt("%s: the agent's bitrate every 2 s (kbit/s):%s; average %.0f, lowest from 3 s on %.0f",
                      plan.name, timeline.c_str(), f.average_kbps(0), f.lowest_kbps(kSettledS)));
}

// Seconds from the lift until the bitrate is back at 93 % of the ceiling; empty when never.
std::optional<double> back_after_lift(const RunFigures& f) {
    std::optional<double> back;
    const double lifted = f.applied_changes.empty() ? 15 : f.applied_changes.front().at_s;
    for (const Step& s : f.bitrate)
        if (!back && s.at_s >= lifted && s.kbps >= 0.93 * kCeilingKbps) back = s.at_s - lifted;
    if (!back && f.bitrate_at(lifted) >= 0.93 * kCeilingKbps) back = 0;
    return back;
}

void judge(const RunPlan& plan, const RunFigures& f, const std::map<std::string, RunFigures>& done, Targets& t) {
    using Bound = Targets::Bound;
    const std::string name = plan.name;
    if (name == "cap" || name == "cap-shallow") {
        t.check(name + ": frames sent from 3 s on that decode", 100 * f.share_decoded_settled(), Bound::AtLeast, 95, " %");
        const auto free = done.find("nocap");
        t.check(name + ": latency p95 from 3 s on", f.latency_p95, Bound::AtMost, 40, " ms",
                free == done.end() ? "" : fmt("without a cap (nocap) p95 %.1f ms on this machine now", free->second.latency_p95));
        t.check(name + ": key frames after the first but the periodic ones", double(f.asked_keyframes()),
                Bound::AtMost, 3, "");
    } else if (name == "lift") {
        t.check("lift: seconds from the lift to >= 93 % of the ceiling", back_after_lift(f), Bound::AtMost, 10, " s");
    } else if (name == "nocap") {
        t.check("nocap: time-average bitrate, of the ceiling", 100 * f.average_kbps(0) / kCeilingKbps, Bound::AtLeast,
                97, " %");
        t.check("nocap: lowest bitrate from 3 s on, of the ceiling", 100 * f.lowest_kbps(kSettledS) / kCeilingKbps,
                Bound::AtLeast, 100, " %");
        t.check("nocap: key frames after the first but the periodic ones", double(f.asked_keyframes()),
                Bound::AtMost, 0, "");
    } else if (name == "loss") {
        t.check("loss: lowest bitrate from 3 s on, of the ceiling", 100 * f.lowest_kbps(kSettledS) / kCeilingKbps,
                Bound::AtLeast, 80, " %");
        const auto off = done.find("loss-off");
        std::optional<double> gap;
        if (off != done.end()) gap = 100 * (f.share_decoded() - off->second.share_decoded());
        t.check("loss: frames decoded against the switch off (percentage points)", gap, Bound::AtLeast, -1, "",
                off == done.end() ? "run loss-off for the reference" : fmt("off: %.1f %%", 100 * off->second.share_decoded()));
    } else if (name == "steps") {
        t.check("steps: frames that decode over the run", 100 * f.share_decoded(), Bound::AtLeast, 90, " %");
    } else if (name == "router" || name == "router-ping") {
        const SpanFigures c = f.span(kRouterSettledS, capped_until(f));
        t.check(name + ": frames whole from 4 s to the lift", 100 * c.share_whole(), Bound::AtLeast, 95, " %");
        t.check(name + ": latency p95 from 4 s to the lift", c.p95, Bound::AtMost, plan.ping ? 50 : 90, " ms");
        t.check(name + ": seconds from the lift to >= 93 % of the ceiling", back_after_lift(f), Bound::AtMost, 10, " s");
    } else if (name == "router-shallow") {
        const SpanFigures c = f.span(kRouterSettledS, f.stream_s);
        t.check(name + ": frames whole from 4 s on", 100 * c.share_whole(), Bound::AtLeast, 95, " %");
        t.check(name + ": latency p95 from 4 s on", c.p95, Bound::AtMost, 90, " ms");
    } else if (name == "share") {
        const double a = plan.download_from_s, b = plan.download_from_s + plan.download_s;
        const SpanFigures c = f.span(a, b);
        t.check("share: frames whole during the download", 100 * c.share_whole(), Bound::AtLeast, 95, " %");
        t.check("share: latency p95 during the download", c.p95, Bound::AtMost, 80, " ms");
        t.check("share: the stream's share of the link", 100 * f.received_wire_kbps(a, b) / plan.link.rate_kbit,
                Bound::AtLeast, 40, " %");
        t.check("share: the TCP flow's share of the link", 100 * f.download_kbps_over(a, b) / plan.link.rate_kbit,
                Bound::AtLeast, 25, " %");
    } else if (name == "delay-step") {
        t.check("delay-step: lowest bitrate from 3 s on, of the ceiling", 100 * f.lowest_kbps(kSettledS) / kCeilingKbps,
                Bound::AtLeast, 90, " %");
    } else if (name == "drain") {
        const double at = f.ceiling_changed_s;
        std::optional<double> lowest, highest;
        if (at >= 0) {
            lowest = 100 * f.lowest_kbps(at) / plan.lowered_ceiling_kbps;
            highest = 0;
            for (const Step& s : f.bitrate)
                if (s.at_s > at) highest = std::max(*highest, 100 * s.kbps / plan.lowered_ceiling_kbps);
        }
        t.check("drain: lowest bitrate after the ceiling fell, of the new ceiling", lowest, Bound::AtLeast, 50, " %",
                "the link carries 8 Mbit/s on the wire, more than the new ceiling");
        t.check("drain: highest bitrate after the ceiling fell, of the new ceiling", highest, Bound::AtMost, 100, " %");
    }
}

// The cap in force over stream time, as steps (0: none).
std::vector<Step> cap_steps(const RunPlan& plan, const RunFigures& f) {
    std::vector<Step> out{{0, double(plan.link.rate_kbit)}};
    for (const CapChange& c : f.applied_changes) {
        out.push_back({c.at_s, out.back().kbps});  // the old cap up to the change (a lifted one has no line to end)
        out.push_back({c.at_s, double(c.kbit)});
    }
    return out;
}

// What reached the launcher each half second, on the wire.
std::vector<Step> received_steps(const RunFigures& f) {
    std::vector<Step> out;
    for (double t = 0; t + 0.5 <= f.stream_s; t += 0.5) out.push_back({t + 0.5, f.received_wire_kbps(t, t + 0.5)});
    return out;
}

void write_steps(const std::string& path, const std::vector<Step>& steps, double end_s) {
    std::ofstream out(path);
    for (const Step& s : steps) out << s.at_s << " " << s.kbps << "\n";
    if (!steps.empty()) out << end_s << " " << steps.back().kbps << "\n";
}

std::string plot_header(const std::string& path, const std::string& title) {
    return "set terminal pngcairo size 1200,600\nset output '" + path + "'\nset title \"" + title +
           "\" noenhanced\nset xlabel 'stream time (s)'\nset ylabel 'kbit/s'\nset key outside right\nset yrange [0:" +
           std::to_string(kCeilingKbps * 3 / 2) + "]\nset grid\nplot ";
}

// "dir/name.png" -> "dir/name-RUN.png".
std::string run_plot_path(const std::string& path, const std::string& run) {
    const size_t dot = path.rfind(".png");
    return dot == std::string::npos ? path + "-" + run : path.substr(0, dot) + "-" + run + ".png";
}

// One line a run (the agent's bitrate over stream time), then one plot per run with what the
// launcher received, the cap and the download. Empty when there is no gnuplot.
std::string plot(const std::string& path, const std::string& scratch, const std::vector<std::string>& names,
                 const std::map<std::string, RunFigures>& done) {
    std::string script = "set terminal pngcairo size 1200,600\nset output '" + path +
                         "'\nset xlabel 'stream time (s)'\nset ylabel \"the agent's bitrate (kbit/s)\"\nset key outside right"
                         "\nset yrange [0:" + std::to_string(kCeilingKbps + 1000) + "]\nset grid\nplot ";
    bool first = true;
    for (const std::string& name : names) {
        const auto f = done.find(name);
        if (f == done.end()) continue;
        const std::string data = scratch + "/" + name + ".bitrate";
        write_steps(data, f->second.bitrate, f->second.stream_s);
        script += std::string(first ? "" : ", ") + "'" + data + "' using 1:2 with steps linewidth 2 title '" + name + "'";
        first = false;
    }
    script += "\n";
    for (const std::string& name : names) {
        const auto f = done.find(name);
        const auto plan = std::find_if(plans().begin(), plans().end(), [&](const RunPlan& p) { return p.name == name; });
        if (f == done.end() || plan == plans().end()) continue;
        const RunFigures& r = f->second;
        const std::string base = scratch + "/" + name;
        write_steps(base + ".received", received_steps(r), r.stream_s);
        script += plot_header(run_plot_path(path, name), name + ": " + plan->link_text) + "'" + base +
                  ".bitrate' using 1:2 with steps linewidth 2 title \"the agent's bitrate\", '" + base +
                  ".received' using 1:2 with steps title 'received by the launcher (wire)'";
        if (plan->link.rate_kbit > 0 || !plan->changes.empty()) {
            std::vector<Step> cap = cap_steps(*plan, r);
            for (Step& s : cap)
                if (s.kbps == 0) s.kbps = NAN;  // no cap: no line
            write_steps(base + ".cap", cap, r.stream_s);
            script += ", '" + base + ".cap' using 1:2 with steps dashtype 2 linewidth 2 title 'the cap (wire)'";
        }
        if (!r.download_kbps.empty()) {
            write_steps(base + ".download", r.download_kbps, r.stream_s);
            script += ", '" + base + ".download' using 1:2 with steps title 'the TCP flow'";
        }
        script += "\n";
    }
    std::ofstream(scratch + "/plot.gp") << script;
    if (!run_to_end({"gnuplot", scratch + "/plot.gp"}, {}, scratch + "/gnuplot.out", 30)) return "";
    return std::filesystem::absolute(path).string();
}

int run(const Options& o) {
    ScratchDir scratch_dir;
    if (!scratch_dir.create("qv-link-bench")) return 3;
    const std::string& scratch = scratch_dir.path();
    std::printf("link_bench: a moving 1920x1080@60 desktop at 15 Mbit/s over impaired links, %.0f s a run; "
                "%zu cores allowed, load average %s\n",
                o.seconds, allowed_cores().size(), load_average().c_str());
    Targets targets;
    int status = 0;
    Desktop desktop;
    std::string error;
    std::map<std::string, RunFigures> done;
    std::vector<std::string> names;
    if (!desktop.start(kWidth, kHeight, kFps, scratch, error)) {
        std::printf("link_bench: %s\n", error.c_str());
        status = 3;
    }
    for (const RunPlan& plan : plans()) {
        if (status != 0) break;
        if (!o.runs.empty() && std::find(o.runs.begin(), o.runs.end(), plan.name) == o.runs.end()) continue;
        if (auto why = fault::ImpairedLink::unavailable_reason(plan.link); !why.empty()) {
            std::printf("link_bench: %s\n", why.c_str());
            status = 3;
            break;
        }
        std::printf(
            "run %s: 1920x1080@60 testsrc2+noise on Xvfb, 15 Mbit/s ceiling; %s%s, rate control %s; load "
            "average %s\n",
            plan.name, plan.link_text, plan.adaptive ? ", --adaptive-bitrate" : ", --no-adaptive-bitrate",
            o.rate_control.empty() ? "the agent's default" : o.rate_control.c_str(), load_average().c_str());
        RunFigures f;
        if (!run_plan(o, plan, desktop, scratch + "/" + plan.name, f, error)) {
            std::printf("link_bench: %s\n", error.c_str());
            status = 3;
            break;
        }
        describe(plan, f);
        done[plan.name] = f;
        names.push_back(plan.name);
        judge(plan, f, done, targets);
    }
    desktop.stop();
    if (status == 0) {
        const std::string png = plot(o.plot, scratch, names, done);
        if (png.empty())
            Targets::info("no plot: gnuplot (package gnuplot-nox) did not run");
        else {
            Targets::info("the bitrate over time, one line a run: " + png);
            for (const std::string& name : names) Targets::info("run " + name + ": " + run_plot_path(png, name));
        }
    }
    if (o.keep || status != 0) {
        scratch_dir.keep();
        std::printf("link_bench: logs in %s\n", scratch.c_str());
    }
    if (status != 0) return status;
    return targets.finish("link_bench");
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
    qv::bench::Options options;
    std::string error;
    const bool parsed = qv::bench::parse_options(argc, argv, options, error);
    if (const int code = qv::bench::exit_before_run("link_bench", qv::bench::kUsage, parsed, options.help, error);
        code >= 0)
        return code;
    if (!qv::bench::prepare_run()) return 3;
    return qv::bench::run(options);
}
