// link_bench: the real agent streaming a real, moving desktop to the reference launcher over a
// real link between two network namespaces that carries less than the launcher asks for (a
// token bucket on the agent's uplink, random loss, delay and jitter), with and without the
// adaptive bitrate. Figures from what the launcher decoded and when, and from the agent's own
// log of its bitrate; a plot of the bitrate over time, one line a run.
//
//   link_bench [--seconds 30] [--runs nocap,off,cap,lift,loss-off,loss,steps] [--plot FILE] [--keep]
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

struct CapChange {
    double at_s;  // stream time
    int kbit;     // 0: lifted
};

struct RunPlan {
    const char* name;
    const char* about;
    bool adaptive;
    fault::Impairment link;
    std::vector<CapChange> changes;
};

const std::vector<RunPlan>& plans() {
    static const std::vector<RunPlan> kPlans = {
        {"nocap", "15 Mbit/s, no cap", true, {}, {}},
        {"off", "15 Mbit/s through an 8 Mbit/s cap, switch off", false, {.rate_kbit = 8000}, {}},
        {"cap", "15 Mbit/s through an 8 Mbit/s cap", true, {.rate_kbit = 8000}, {}},
        {"lift", "15 Mbit/s through an 8 Mbit/s cap lifted at 15 s", true, {.rate_kbit = 8000}, {{15, 0}}},
        {"loss-off", "15 Mbit/s, no cap, 2 % random loss, switch off", false, {.loss_pct = 2}, {}},
        {"loss", "15 Mbit/s, no cap, 2 % random loss", true, {.loss_pct = 2}, {}},
        {"steps", "15 Mbit/s, cap 12 -> 6 -> 3 -> 12 Mbit/s every 8 s, 40 +- 10 ms each way", true,
         {.delay_ms = 40, .jitter_ms = 10, .rate_kbit = 12000}, {{8, 6000}, {16, 3000}, {24, 12000}}},
    };
    return kPlans;
}

struct Options {
    double seconds = 30;
    std::vector<std::string> runs;  // empty: all
    std::string plot = QV_BENCH_PLOT;
    std::string agent = QV_BENCH_AGENT;
    std::string launcher = QV_BENCH_LAUNCHER;
    bool keep = false;
    bool help = false;
};

const char* kUsage = R"(usage: link_bench [options]

Streams a private Xvfb desktop with moving, noisy video (ffplay on testsrc2 with temporal noise,
1920x1080@60) from the agent to the reference launcher (its default statistics interval) at
15 Mbit/s over a link between two network namespaces, and checks:
  nocap     no cap, --adaptive-bitrate: time-average bitrate >= 97 % of the ceiling; no key
            frame but the first and the encoder's own every 30 s (its latency is shown as the
            machine's own, without a queue)
  off       an 8 Mbit/s cap (tbf on the agent's uplink), switch off: figures only
  cap       the same cap, with the switch: >= 95 % of the frames sent from 3 s on decode;
            latency p95 <= 40 ms (from 3 s on); <= 3 key frames after the first (the
            encoder's own every 30 s aside)
  lift      the cap lifted at 15 s: the bitrate back to >= 93 % of the ceiling within 10 s
  loss-off  no cap, 2 % random loss (nftables), switch off: figures, the reference for "loss"
  loss      the same with the switch: the bitrate >= 80 % of the ceiling (from 3 s on); frames
            decoded as without the switch (within one percentage point)
  steps     cap 12 -> 6 -> 3 -> 12 Mbit/s every 8 s with 40 +- 10 ms each way (wirefilter):
            >= 90 % of the frames decode over the run
and plots the agent's bitrate over time, one line a run (gnuplot).

options:
  --seconds S      stream time per run (default 30; the lift and the steps keep their times)
  --runs LIST      comma-separated runs (default: all, in the order above)
  --plot FILE      the plot (default link_bench_bitrate.png in the build directory)
  --agent PATH     quovia-agent binary (default: the one of this build)
  --launcher PATH  qv-launcher binary (default: the one of this build)
  --keep           keep the scratch directory (logs of every process)
  --help           this text

Needs root (network namespaces), ip, tc, nft, vde_switch and wirefilter, Xvfb and ffplay.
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
    for (std::string line; std::getline(lines, line);) {
        const auto t = line_time_s(line);
        if (!t) continue;
        if (!start && line.find("Streaming: ") != std::string::npos) {
            start = *t;
            f.bitrate.push_back({0, double(kCeilingKbps)});
        }
        std::smatch m;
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
    if (plan.adaptive) agent_args.push_back("--adaptive-bitrate");
    Child agent, launcher;
    if (!agent.start(agent_args, {"QV_LOG_FILE=" + log}, dir + "/agent.out", dir + "/agent.err"))
        return error = "cannot start " + o.agent, false;
    if (!wait_for_text(log, "TcpControlServer: listening on port", 30))
        return error = "the agent did not start listening; see " + log, false;
    std::vector<std::string> launcher_args = link.launcher_command_prefix();
    for (const std::string& a :
         {o.launcher, std::string("--host"), std::string(fault::ImpairedLink::kAgentIp), std::string("--bind"),
          std::string(fault::ImpairedLink::kLauncherIp), std::string("--port-base"), std::to_string(kPortBase),
          std::string("--token"), id.token, std::string("--width"), std::to_string(kWidth), std::string("--height"),
          std::to_string(kHeight), std::string("--fps"), std::to_string(kFps), std::string("--bitrate"),
          std::to_string(kCeilingKbps), std::string("--duration"), fmt("%.1f", o.seconds),
          std::string("--end-session"), std::string("--frame-log"), frames})
        launcher_args.push_back(a);
    if (!launcher.start(launcher_args, {}, dir + "/launcher.out", dir + "/launcher.err"))
        return error = "cannot start " + o.launcher, false;
    if (!wait_for_text(log, "Streaming: ", 60)) return error = "the agent never streamed; see " + log, false;
    const double stream_start = now_s();
    for (const CapChange& c : plan.changes) {
        if (c.at_s >= o.seconds) break;
        sleep_until_s(stream_start + c.at_s);
        if (!link.set_rate_kbit(c.kbit)) return error = "cannot change the cap: " + link.error(), false;
        f.applied_changes.push_back({now_s() - stream_start, c.kbit});
    }
    const int launcher_rc = launcher.wait_exit(o.seconds + 90);
    f.cap_drops = link.rate_cap_drops();
    wait_for_text(log, "Session end: per frame", 15);
    agent.signal(SIGTERM);
    agent.wait_exit(15);
    if (launcher_rc != 0 && launcher_rc != 4)
        return error = "the launcher failed (" + std::to_string(launcher_rc) + "); see " + dir, false;
    if (!read_agent_log(read_text(log), f, error)) return error += "; see " + log, false;
    const nlohmann::json s = launcher_summary(dir + "/launcher.out");
    if (!s.is_object()) return error = "no summary from the launcher; see " + dir, false;
    f.decoded = s.value("frames_decoded", 0LL);
    f.key_frames_received = s.value("key_frames", 0LL);
    f.received_kbps = s.value("bitrate_kbps", 0.0);
    read_frame_log(read_text(frames), stream_start, f);
    return true;
}

// --- the report and the plot ----------------------------------------------------------

void describe(const RunPlan& plan, const RunFigures& f) {
    Targets::info(fmt("%s: %lld frames sent in %.1f s, %lld decoded (%.1f %%); from 3 s on %lld of %lld (%.1f %%)",
                      plan.name, f.frames_sent, f.stream_s, f.decoded, 100 * f.share_decoded(), f.decoded_settled,
                      f.sent_settled, 100 * f.share_decoded_settled()));
    Targets::info(fmt("%s: latency from 3 s on p50 %.1f ms, p95 %.1f ms; key frames %lld after the first "
                      "(%lld periodic; %lld received); received %.0f kbit/s; the cap dropped %lld datagram(s)",
                      plan.name, f.latency_p50, f.latency_p95, f.keyframes_after_first, f.periodic_keyframes,
                      f.key_frames_received, f.received_kbps, f.cap_drops));
    std::string timeline;
    for (double t = 0; t <= f.stream_s; t += 2) timeline += fmt(" %.0f", f.bitrate_at(t));
    Targets::info(fmt("%s: the agent's bitrate every 2 s (kbit/s):%s; average %.0f, lowest from 3 s on %.0f",
                      plan.name, timeline.c_str(), f.average_kbps(0), f.lowest_kbps(kSettledS)));
}

void judge(const RunPlan& plan, const RunFigures& f, const std::map<std::string, RunFigures>& done, Targets& t) {
    using Bound = Targets::Bound;
    const std::string name = plan.name;
    if (name == "cap") {
        t.check("cap: frames sent from 3 s on that decode", 100 * f.share_decoded_settled(), Bound::AtLeast, 95, " %");
        const auto free = done.find("nocap");
        t.check("cap: latency p95 from 3 s on", f.latency_p95, Bound::AtMost, 40, " ms",
                free == done.end() ? "" : fmt("without a cap (nocap) p95 %.1f ms on this machine now", free->second.latency_p95));
        t.check("cap: key frames after the first but the periodic ones", double(f.asked_keyframes()),
                Bound::AtMost, 3, "");
    } else if (name == "lift") {
        std::optional<double> back;
        const double lifted = f.applied_changes.empty() ? 15 : f.applied_changes.front().at_s;
        for (const Step& s : f.bitrate)
            if (!back && s.at_s >= lifted && s.kbps >= 0.93 * kCeilingKbps) back = s.at_s - lifted;
        if (!back && f.bitrate_at(lifted) >= 0.93 * kCeilingKbps) back = 0;
        t.check("lift: seconds from the lift to >= 93 % of the ceiling", back, Bound::AtMost, 10, " s");
    } else if (name == "nocap") {
        t.check("nocap: time-average bitrate, of the ceiling", 100 * f.average_kbps(0) / kCeilingKbps, Bound::AtLeast,
                97, " %");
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
    }
}

// One line a run: the agent's bitrate over stream time. Empty when there is no gnuplot.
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
        std::ofstream out(data);
        for (const Step& s : f->second.bitrate) out << s.at_s << " " << s.kbps << "\n";
        out << f->second.stream_s << " " << f->second.bitrate_at(f->second.stream_s) << "\n";
        script += std::string(first ? "" : ", ") + "'" + data + "' using 1:2 with steps linewidth 2 title '" + name + "'";
        first = false;
    }
    std::ofstream(scratch + "/plot.gp") << script << "\n";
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
        std::printf("run %s: %s%s; load average %s\n", plan.name, plan.about,
                    plan.adaptive ? ", --adaptive-bitrate" : "", load_average().c_str());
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
        else
            Targets::info("the bitrate over time, one line a run: " + png);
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
