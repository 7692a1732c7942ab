// session_bench: the real agent streaming a real desktop to the reference launcher on loopback.
// It starts its own Xvfb with moving, noisy video full-screen, and for each run measures what a
// player gets (frames per second received, capture-to-last-datagram latency) and what the PC
// pays (the agent's CPU per frame, its memory), against a bare libx264 encode of frames of the
// same desktop with the same options, timed in the same run. The pinned run also times the
// pipeline a user would build instead: FFmpeg's x11grab -> libx264 -> UDP on loopback. The
// audio run streams the same desktop with the desktop's sound (a tone from its own PulseAudio).
//
//   session_bench [--seconds 20] [--runs loaded,pinned,still,audio,1440p60,1080p120] [--cores 0,1] ...
//   session_bench --audio [--seconds 20]     (the audio run alone)
//   session_bench --help
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/x11_capture.h"
#include "core/log.h"
#include "encode/bgra_to_yuv.h"
#include "encode/video_encoder.h"
#include "tools/bench/bare_x264.h"
#include "tools/bench/session/bench_audio.h"
#include "tools/bench/session/bench_desktop.h"
#include "tools/bench/session/bench_painter.h"
#include "tools/bench/session/bench_process.h"
#include "tools/bench/session/bench_run.h"
#include "tools/bench/session/bench_stages.h"

namespace qv::bench {
namespace {

constexpr double kSkipFirstS = 0.5;       // latency and frame rate after the first half second
constexpr double kLatencyP99LimitMs = 12;  // from capture start to the frame complete at the launcher
constexpr double kFfmpegCpuShare = 0.5;    // the agent's CPU a frame against FFmpeg's pipeline

struct Options {
    double seconds = 20;
    int bare_frames = 300;
    std::vector<std::string> runs = {"loaded", "pinned", "still", "audio", "1440p60", "1080p120"};
    std::vector<int> cores;  // pinned runs; empty: the first two allowed
    std::vector<int> desktop_cores;  // Xvfb and its program; empty: the next two allowed
    bool desktop_cores_given = false;
    std::string agent = QV_BENCH_AGENT;
    std::string launcher = QV_BENCH_LAUNCHER;
    uint16_t port_base = 0;  // 0: a free one picked at random
    std::string rate_control;  // the agent's --rate-control; empty: its default
    bool keep = false;
    bool help = false;
};

const char* kUsage = R"(usage: session_bench [options]

Starts its own Xvfb with moving, noisy video on it (ffplay on testsrc2 with temporal noise),
streams it through the agent's X11 capture to the reference launcher on loopback, and checks:
  at 1920x1080@60, 15 Mbit/s, unpinned beside one busy thread per two cores ("loaded") and
  pinned to two cores beside a busy thread on every other core ("pinned"), the desktop (Xvfb
  and ffplay) on two cores of its own in every run, as a game has its own, and the bare encode
  and FFmpeg's pipeline on the agent's cores, so that nothing but the load competes: the frame loop's
  turns/s >= 59.5 (a frame goes out for each change on the screen: frames/s received is shown
  beside it); latency from the start of a frame's capture to the frame complete at the launcher
  (the agent's stage log joined with the launcher's frame log) p50 <= the bare libx264 encode +
  2 ms and p99 <= 12 ms, each with its split by stage (p50 and the slowest 1 %) and the frame
  loop's wake-up lateness; agent CPU per frame <= 1.3 x the bare encode's; peak RSS <= 200 MB;
  pinned: agent CPU per frame <= 0.5 x FFmpeg's x11grab -> libx264 (same options, 4 threads) ->
  UDP on the same cores.
  "still": a desktop at rest (a plain root window and an idle xterm), pinned to the same two
  cores: the agent's CPU a frame interval <= 10 % of the pinned run's CPU per moving frame, and
  after each of a few changes drawn on the root, the capture that takes it starts within one
  frame interval.
  "audio": the same 1920x1080@60 stream, unpinned, with --audio --audio-parity and a 440 Hz
  tone from a private PulseAudio null sink: audio packets received >= 99.5 % of 200 a second
  (and of the sequence numbers sent); their inter-arrival p99 <= 15 ms; the agent's audio
  thread (its whole audio path) < 3 % of one core, with parec's share shown beside it.
  2560x1440@60 at 25 Mbit/s ("1440p60") and 1920x1080@120 at 30 Mbit/s ("1080p120"): figures.
  On request: "audio-loaded", the audio run beside one spinning process per allowed core, with
  the packet-rate and inter-arrival targets (its CPU share as a figure); "audio-loaded-normal",
  the same with QV_AUDIO_PRIORITY=normal (the audio thread at normal priority), as figures to
  compare with.

options:
  --seconds S        stream time per run (default 20)
  --bare-frames N    frames of the bare encode per run (default 300)
  --runs LIST        comma-separated: loaded, pinned, still, audio, 1440p60, 1080p120 (the
                     default), hevc (1920x1080@60 at 15 Mbit/s with libx265, figures only),
                     audio-loaded and audio-loaded-normal
  --cores LIST       the two cores of the pinned runs (default: the first two allowed)
  --desktop-cores LIST
                     the cores of the desktop (Xvfb and ffplay, or the still run's xterm),
                     which no agent, baseline or busy thread shares, as a game has cores of
                     its own (default: the first two allowed after --cores; "none": the
                     desktop shares the machine's cores with everything else)
  --rate-control R   the agent's software H.264 rate control: qp or vbv (default: the agent's own
                     default); the bare encode stays libx264 through libavcodec with VBV
  --agent PATH       quovia-agent binary (default: the one of this build)
  --launcher PATH    qv-launcher binary (default: the one of this build)
  --port-base N      the agent's port base, 1 to 65530: its six ports from N on must be free
                     on loopback (default: free ones picked at random). The agent also gets a
                     runtime directory of its own, so two benchmarks run side by side, and
                     beside an agent of the same user
  --keep             keep the scratch directory (logs of every process)
  --audio            the audio run alone (--runs audio)
  --help             this text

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
        } else if (name == "--audio") {
            o.runs = {"audio"};
        } else if (name == "--seconds") {
            if (!value(v)) return false;
            o.seconds = std::atof(v.c_str());
            if (o.seconds < 3) return error = "--seconds must be at least 3", false;
        } else if (name == "--bare-frames") {
            if (!value(v)) return false;
            o.bare_frames = std::atoi(v.c_str());
            if (o.bare_frames < 30) return error = "--bare-frames must be at least 30", false;
        } else if (name == "--runs") {
            if (!value(v)) return false;
            o.runs = split(v, ',');
            for (const auto& r : o.runs)
                if (r != "loaded" && r != "pinned" && r != "still" && r != "audio" && r != "1440p60" &&
                    r != "1080p120" && r != "hevc" && r != "audio-loaded" && r != "audio-loaded-normal")
                    return error = "unknown run '" + r + "'", false;
        } else if (name == "--cores") {
            if (!value(v)) return false;
            o.cores.clear();
            for (const auto& c : split(v, ',')) o.cores.push_back(std::atoi(c.c_str()));
            if (o.cores.size() != 2) return error = "--cores takes two cores", false;
        } else if (name == "--desktop-cores") {
            if (!value(v)) return false;
            o.desktop_cores.clear();
            o.desktop_cores_given = true;
            if (v != "none")
                for (const auto& c : split(v, ',')) o.desktop_cores.push_back(std::atoi(c.c_str()));
            if (v != "none" && o.desktop_cores.empty())
                return error = "--desktop-cores takes a list of cores or \"none\"", false;
        } else if (name == "--rate-control") {
            if (!value(o.rate_control)) return false;
            if (o.rate_control != "qp" && o.rate_control != "vbv")
                return error = "--rate-control takes qp or vbv", false;
        } else if (name == "--agent") {
            if (!value(o.agent)) return false;
        } else if (name == "--launcher") {
            if (!value(o.launcher)) return false;
        } else if (name == "--port-base") {
            if (!value(v)) return false;
            const bool digits =
                !v.empty() && v.size() <= 5 && v.find_first_not_of("0123456789") == std::string::npos;
            const long base = digits ? std::stol(v) : 0;
            if (base < 1 || base > 65530)
                return error = "--port-base takes a whole number from 1 to 65530", false;
            o.port_base = uint16_t(base);
        } else {
            error = "unknown option '" + name + "'";
            return false;
        }
    }
    return true;
}

// --- figures --------------------------------------------------------------------------

double process_cpu_ms() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

struct Scenario {
    std::string name;
    uint32_t width, height, fps, kbps;
    bool pinned;
    bool load;
    bool targets;        // false: figures only (for the video)
    bool hevc = false;   // the launcher asks for HEVC (libx265); no bare baseline then
    bool audio = false;  // --audio --audio-parity with a tone; audio targets, video figures
    bool every_core_busy = false;   // the load: one spinning process per allowed core
    bool normal_priority = false;   // QV_AUDIO_PRIORITY=normal: the audio thread left as it starts
    bool still = false;  // a still desktop: its CPU at rest, then a few changes and how soon they go out
};

// --- the bare encode ------------------------------------------------------------------

struct BareResult {
    int slice_threads = 0;
    double wall_ms = 0;  // median, YUV 4:2:0 in, packets out
    double cpu_ms = 0;   // all threads, per frame
    double bytes_per_frame = 0;
    double convert_ms = 0;  // median of the same-size BGRA -> YUV 4:2:0 conversion (for reference)
};

// Sets the calling thread's CPU set for the life of the object (x264's threads inherit it).
class ThreadCores {
public:
    explicit ThreadCores(const std::vector<int>& cores) {
        sched_getaffinity(0, sizeof saved_, &saved_);
        if (cores.empty()) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cores) CPU_SET(c, &set);
        pinned_ = sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~ThreadCores() {
        if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
    }

private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

PlaneOut plane(AVFrame* f, int i, size_t rows) {
    return {std::span<uint8_t>(f->data[i], size_t(f->linesize[i]) * rows), size_t(f->linesize[i])};
}

// Frames of the desktop, taken at the stream's rate (the picture moves as it does for the
// agent), converted untimed, then encoded and timed.
bool run_bare(const Scenario& s, const std::string& display, int frames, const std::vector<int>& cores,
              BareResult& out, std::string& error) {
    ThreadCores pinned(cores);
    out.slice_threads = x264_slice_threads(available_cores());
    X11Capture capture(display);
    if (!capture.init()) return error = "the bare encode cannot capture " + display, false;
    // The agent's options, with its colour tags, at the scenario's size and rate.
    AVCodecContext* ctx = open_bare_x264({.width = int(s.width),
                                          .height = int(s.height),
                                          .fps = int(s.fps),
                                          .kbps = int(s.kbps),
                                          .threads = out.slice_threads,
                                          .colour_tags = true});
    if (!ctx) return error = "libx264 is not available through FFmpeg", false;
    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = int(s.width);
    picture->height = int(s.height);
    av_frame_get_buffer(picture, 32);
    AVPacket* packet = av_packet_alloc();

    CapturedFrame frame;
    std::vector<double> wall, convert;
    double cpu = 0, bytes = 0;
    const double interval = 1.0 / s.fps;
    double due = now_s();
    for (int i = 0; i < frames; ++i) {
        due += interval;
        const double wait = due - now_s();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        if (capture.capture_frame(frame) != 0) continue;
        av_frame_make_writable(picture);
        const double c0 = now_s();
        bgra_to_yuv420p(frame.data, size_t(frame.width) * 4, frame.width, frame.height,
                        plane(picture, 0, s.height), plane(picture, 1, (s.height + 1) / 2),
                        plane(picture, 2, (s.height + 1) / 2));
        convert.push_back((now_s() - c0) * 1e3);
        picture->pts = i;
        const double t0 = now_s(), cpu0 = process_cpu_ms();
        avcodec_send_frame(ctx, picture);
        while (avcodec_receive_packet(ctx, packet) == 0) {
            bytes += packet->size;
            av_packet_unref(packet);
        }
        wall.push_back((now_s() - t0) * 1e3);
        cpu += process_cpu_ms() - cpu0;
    }
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&ctx);
    capture.shutdown();
    if (wall.size() < size_t(frames) / 2)
        return error = "the bare encode could not capture its frames", false;
    out.wall_ms = percentile(wall, 50);
    out.cpu_ms = cpu / double(wall.size());
    out.bytes_per_frame = bytes / double(wall.size());
    out.convert_ms = percentile(convert, 50);
    return true;
}

// --- the agent and the launcher -------------------------------------------------------

bool port_free(int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The first of the agent's six ports from `base` on that is taken ("41003/tcp"), "" when none is.
std::string taken_port(uint16_t base) {
    for (int i = 0; i < 6; ++i) {
        const uint16_t port = uint16_t(base + i);
        if (!port_free(SOCK_STREAM, port)) return std::to_string(port) + "/tcp";
        if (!port_free(SOCK_DGRAM, port)) return std::to_string(port) + "/udp";
    }
    return "";
}

uint16_t free_port_base() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t base = uint16_t(std::uniform_int_distribution<int>(30000, 40000)(rng));
        if (taken_port(base).empty()) return base;
    }
    return 0;
}

struct AgentResult {
    double fps = 0;
    double latency_p50_ms = 0, latency_p99_ms = 0;
    double cpu_ms_per_frame = 0;
    double peak_rss_mb = 0;
    double datagrams_per_frame = 0;
    double bytes_per_datagram = 0;
    uint64_t frames_received = 0;
    std::string split;  // the agent's own time split line
    int slice_threads = 0;
    uint64_t dropped = 0;
    int warnings = 0, errors = 0;
    std::string slow_encoder;  // the encoder's warning that it cannot hold the rate, if any
    std::string rate_control;  // libx264's, as its log says
    // Audio runs only.
    AudioCpu audio_cpu;
    bool audio_cpu_measured = false;
    AudioReceived audio;
    bool audio_received = false;
    // The agent's stage log joined with the launcher's frame log.
    StageFigures stages;
    // Still runs: the CPU of each frame interval at rest, and for each change how long until the
    // capture that took it started and until the launcher had the frame.
    double still_cpu_ms_per_slot = 0;
    double still_frames_per_s = 0;
    std::vector<double> change_to_capture_ms, change_to_slot_ms, change_to_arrival_ms;
    int changes = 0;
    // The frame loop's turns, and those that found nothing new on the screen (DAMAGE).
    double turns = 0, unchanged_turns = 0, frames_sent = 0;
    double turns_per_s() const { return frames_sent > 0 ? fps * turns / frames_sent : 0; }
};

struct FrameRow {
    uint32_t frame;
    int64_t arrival_us;
    double arrival_s, latency_ms;
};

std::vector<FrameRow> read_frame_log(const std::string& path) {
    std::vector<FrameRow> rows;
    std::istringstream lines(read_text(path));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream row(line);
        unsigned long long id = 0, capture = 0, bytes = 0;
        long long arrival = 0;
        int key = 0;
        if (!(row >> id >> arrival >> capture >> key >> bytes) || capture == 0) continue;
        rows.push_back(
            {uint32_t(id), arrival, double(arrival) / 1e6, double(arrival - (long long)capture) / 1e3});
    }
    return rows;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A few changes to a still desktop, a second and a bit apart (so that they fall anywhere in a frame
// interval), from `from` to `until` (now_s() times).
std::vector<RootPainter::Times> make_changes(const std::string& display, double from, double until) {
    std::vector<RootPainter::Times> times;
    RootPainter painter;
    if (!painter.open(display)) return times;
    std::mt19937 rng(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.0, 0.05);
    for (double at = from + 0.5 + jitter(rng); at < until; at += 1.2 + jitter(rng)) {
        sleep_until_s(at);
        times.push_back(painter.paint(int(times.size())));
    }
    return times;
}

// For each change: the first new picture whose capture started after it was asked for, how far
// that capture's planned start (its slot less the wake-up's lead) was after the drawing was done
// (within an interval: the next slot's), and when the launcher had that frame.
void measure_changes(const std::vector<RootPainter::Times>& changes, const std::vector<StageRow>& stages,
                     const std::vector<std::pair<uint32_t, int64_t>>& arrivals, AgentResult& out) {
    out.changes = int(changes.size());
    for (const RootPainter::Times& times : changes) {
        const int64_t change = times.before;
        const StageRow* taken = nullptr;
        for (const StageRow& r : stages)
            if (r.origin == 'g' && r.capture >= change && (!taken || r.capture < taken->capture)) taken = &r;
        if (!taken) continue;
        out.change_to_capture_ms.push_back(double(taken->capture - change) / 1000.0);
        const int64_t lead = taken->wake > 0 ? taken->due - taken->wake : 0;
        out.change_to_slot_ms.push_back(double(taken->due - lead - times.drawn) / 1000.0);
        for (const auto& [frame, arrival] : arrivals)
            if (frame == taken->frame) out.change_to_arrival_ms.push_back(double(arrival - change) / 1000.0);
    }
}

// `sound`: the audio run's sound server, null for the others.
// `launcher_cores`: where the launcher runs (empty: anywhere).
bool run_agent(const Options& o, const Scenario& s, const std::string& display, const std::vector<int>& cores,
               const std::vector<int>& launcher_cores, const SoundServer* sound, const std::string& dir,
               AgentResult& out, std::string& error) {
    const uint16_t base = o.port_base != 0 ? o.port_base : free_port_base();
    if (base == 0) return error = "no free loopback port range", false;
    if (const std::string taken = o.port_base != 0 ? taken_port(base) : ""; !taken.empty())
        return error = fmt("--port-base %u: port %s is taken", base, taken.c_str()), false;
    const Credentials id = make_credentials();
    // The agent's stop channel lives in its runtime directory: with one of its own, another agent of
    // this user (a second benchmark's, the desktop's service) neither refuses it nor is stopped by it.
    const std::string runtime = dir + "/run";
    if (mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST)
        return error = "cannot make " + runtime + ": " + std::strerror(errno), false;

    const std::string log = dir + "/agent.log", frames = dir + "/frames.log", stages = dir + "/stages.log";
    Child agent, launcher;
    std::vector<std::string> args = {o.agent,
                                     "--verbose",
                                     "--capture",
                                     "x11",
                                     "--display",
                                     display,
                                     "--encoder",
                                     "x264",
                                     "--port-base",
                                     std::to_string(base),
                                     "--token-sha256",
                                     id.hash,
                                     "--reconnect-grace",
                                     "0"};
    if (!o.rate_control.empty()) args.insert(args.end(), {"--rate-control", o.rate_control});
    std::vector<std::string> env = {"QV_LOG_FILE=" + log, "XDG_RUNTIME_DIR=" + runtime};
    env.push_back("QV_STAGE_LOG=" + stages);
    if (sound) {
        args.insert(args.end(), {"--audio", "--audio-parity"});
        for (const auto& e : sound->env()) env.push_back(e);
    }
    if (s.normal_priority) env.push_back("QV_AUDIO_PRIORITY=normal");
    if (!agent.start(args, env, dir + "/agent.out", dir + "/agent.err", cores))
        return error = "cannot start " + o.agent, false;
    if (!wait_for_text(log, "TcpControlServer: listening on port", 30))
        return error = "the agent did not start listening; see " + log, false;
    if (!launcher.start({o.launcher,
                         "--host",
                         "127.0.0.1",
                         "--bind",
                         "127.0.0.1",
                         "--port-base",
                         std::to_string(base),
                         "--token",
                         id.token,
                         "--width",
                         std::to_string(s.width),
                         "--height",
                         std::to_string(s.height),
                         "--fps",
                         std::to_string(s.fps),
                         "--bitrate",
                         std::to_string(s.kbps),
                         "--codec",
                         s.hevc ? "hevc" : "h264",
                         "--duration",
                         std::to_string(o.seconds),
                         "--end-session",
                         "--no-decode",
                         "--stats-interval",
                         "0",
                         "--frame-log",
                         frames},
                        {}, dir + "/launcher.out", dir + "/launcher.err", launcher_cores))
        return error = "cannot start " + o.launcher, false;
    if (!wait_for_text(log, "Streaming: ", 30)) return error = "the agent never streamed; see " + log, false;

    // CPU over a window inside the stream: start-up, the handshake and the end do not count. A still
    // desktop's window is the first half; the second has the changes.
    const double stream_end = now_s() + o.seconds;
    const double window_start = now_s() + 1.0;
    const double window_end = window_start + (s.still ? (o.seconds - 2.0) / 2 : o.seconds - 2.0);
    sleep_until_s(window_start);
    const double cpu_start = cpu_ms_of(agent.pid());
    if (sound) out.audio_cpu_measured = out.audio_cpu.begin(agent.pid(), log);
    sleep_until_s(window_end);
    const double cpu_end = cpu_ms_of(agent.pid());
    if (out.audio_cpu_measured) out.audio_cpu_measured = out.audio_cpu.end();
    out.peak_rss_mb = peak_rss_mb(agent.pid());
    std::vector<RootPainter::Times> changes;
    if (s.still) changes = make_changes(display, window_end, stream_end - 1.0);

    const int launcher_rc = launcher.wait_exit(o.seconds + 60);
    wait_for_text(log, "Session end: per frame", 15);
    agent.signal(SIGTERM);
    agent.wait_exit(15);
    if (launcher_rc != 0)
        return error = "the launcher failed (" + std::to_string(launcher_rc) + "); see " + dir, false;
    if (sound) out.audio_received = parse_audio_received(launcher_summary(dir + "/launcher.out"), out.audio);

    const std::string text = read_text(log);
    std::smatch m;
    if (!std::regex_search(
            text, m,
            std::regex(
                R"(Session end \([a-z_]+\): ([0-9]+) frames in [0-9]+s, UDP ([0-9]+) pkts / ([0-9]+) B)")))
        return error = "no end line in " + log, false;
    const double sent = std::stod(m[1]), pkts = std::stod(m[2]), bytes = std::stod(m[3]);
    out.frames_sent = sent;
    if (std::regex_search(
            text, m, std::regex(R"(Session end: ([0-9]+) turn\(s\), ([0-9]+) found the screen unchanged)"))) {
        out.turns = std::stod(m[1]);
        out.unchanged_turns = std::stod(m[2]);
    }
    out.datagrams_per_frame = sent > 0 ? pkts / sent : 0;
    out.bytes_per_datagram = pkts > 0 ? bytes / pkts : 0;
    if (std::regex_search(text, m, std::regex(R"(Session end: per frame ([^;\n]*); ([0-9]+) frame)"))) {
        out.split = m[1];
        out.dropped = std::stoull(m[2]);
    }
    if (std::regex_search(text, m, std::regex(R"(libx264 with ([0-9]+) slice thread)")))
        out.slice_threads = std::stoi(m[1]);
    if (std::regex_search(
            text, m,
            std::regex(
                R"(libx264 with [0-9]+ slice thread\(s\) \([0-9]+ core\(s\) available\), ([^\n(]*[^\n( ]))")))
        out.rate_control = m[1];
    out.warnings = count_of(text, "[WARN ]");
    if (std::regex_search(text, m, std::regex(R"(\[WARN \] (VideoEncoder: [^\n]* needs [^\n]*))")))
        out.slow_encoder = m[1];
    out.errors = count_of(text, "[ERROR]");

    const auto rows = read_frame_log(frames);
    if (rows.size() < 10) return error = "the launcher logged too few frames; see " + dir, false;
    out.frames_received = rows.size();
    std::vector<double> latencies;
    const double steady = rows.front().arrival_s + kSkipFirstS;
    double first = -1, last = -1;
    size_t steady_frames = 0, window_frames = 0;
    for (const auto& r : rows) {
        if (r.arrival_s >= window_start && r.arrival_s < window_end) ++window_frames;
        if (r.arrival_s < steady) continue;
        latencies.push_back(r.latency_ms);
        if (first < 0) first = r.arrival_s;
        last = r.arrival_s;
        ++steady_frames;
    }
    out.fps = last > first && steady_frames > 1 ? double(steady_frames - 1) / (last - first) : 0;
    out.latency_p50_ms = percentile(latencies, 50);
    out.latency_p99_ms = percentile(latencies, 99);
    out.cpu_ms_per_frame = window_frames > 0 ? (cpu_end - cpu_start) / double(window_frames) : 0;
    std::vector<std::pair<uint32_t, int64_t>> arrivals;
    for (const auto& r : rows) arrivals.emplace_back(r.frame, r.arrival_us);
    const std::vector<StageRow> stage_rows = read_stage_log(stages);
    out.stages = join_stages(stage_rows, arrivals, kSkipFirstS);
    // An agent built before the stage log (a baseline from an older commit, --agent) writes none:
    // its figures are shown, the targets on the stage log are missed.
    if (!stage_rows.empty() && out.stages.frames < rows.size() / 2)
        return error = "the agent's stage log misses frames; see " + stages, false;
    if (s.still) {
        const double slots = (window_end - window_start) * double(s.fps);
        out.still_cpu_ms_per_slot = slots > 0 ? (cpu_end - cpu_start) / slots : 0;
        out.still_frames_per_s = double(window_frames) / (window_end - window_start);
        measure_changes(changes, stage_rows, arrivals, out);
    }
    return true;
}

// --- FFmpeg's own pipeline ------------------------------------------------------------

struct FfmpegResult {
    double cpu_ms_per_frame = 0;
    double fps = 0;
};

// The last "frame=N" of FFmpeg's progress file.
long long progress_frames(const std::string& path) {
    const std::string text = read_text(path);
    const size_t at = text.rfind("frame=");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 6);
}

bool run_ffmpeg(const Options& o, const Scenario& s, const std::string& display,
                const std::vector<int>& cores, const std::string& dir, FfmpegResult& out,
                std::string& error) {
    // A receiver on loopback, so the datagrams have somewhere to go.
    int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return error = "no loopback UDP port for FFmpeg's stream", false;
    socklen_t len = sizeof addr;
    getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &len);
    timeval tv{0, 200'000};
    setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        char buf[2048];
        while (draining.load()) (void)recv(sink, buf, sizeof buf, 0);
    });

    const std::string progress = dir + "/ffmpeg.progress";
    const std::string k = std::to_string(s.kbps) + "k";
    Child ffmpeg;
    const bool started =
        ffmpeg.start({"ffmpeg",
                      "-hide_banner",
                      "-nostdin",
                      "-loglevel",
                      "error",
                      "-nostats",
                      "-progress",
                      progress,
                      "-stats_period",
                      "0.2",
                      "-f",
                      "x11grab",
                      "-draw_mouse",
                      "0",
                      "-framerate",
                      std::to_string(s.fps),
                      "-video_size",
                      std::to_string(s.width) + "x" + std::to_string(s.height),
                      "-i",
                      display + "+0,0",
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-tune",
                      "zerolatency",
                      "-b:v",
                      k,
                      "-maxrate",
                      k,
                      "-bufsize",
                      std::to_string(s.kbps / 8) + "k",
                      "-g",
                      std::to_string(30 * s.fps),
                      "-bf",
                      "0",
                      "-forced-idr",
                      "1",
                      "-threads",
                      "4",
                      "-thread_type",
                      "slice",
                      "-pix_fmt",
                      "yuv420p",
                      "-t",
                      std::to_string(o.seconds + 2),
                      "-f",
                      "mpegts",
                      "udp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "?pkt_size=1316"},
                     {}, dir + "/ffmpeg.out", dir + "/ffmpeg.err", cores);
    bool ok = started;
    const double give_up = now_s() + 20;
    while (ok && progress_frames(progress) < 1) {
        if (now_s() > give_up || !ffmpeg.running()) ok = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ok) {
        const double window_start = now_s() + 1.0, window_end = window_start + (o.seconds - 2.0);
        sleep_until_s(window_start);
        const double cpu_start = cpu_ms_of(ffmpeg.pid());
        const long long frames_start = progress_frames(progress);
        sleep_until_s(window_end);
        const double cpu_end = cpu_ms_of(ffmpeg.pid());
        const long long frames_end = progress_frames(progress);
        if (frames_end > frames_start) {
            out.cpu_ms_per_frame = (cpu_end - cpu_start) / double(frames_end - frames_start);
            out.fps = double(frames_end - frames_start) / (window_end - window_start);
        } else {
            ok = false;
        }
    }
    ffmpeg.stop();
    draining = false;
    drain.join();
    close(sink);
    if (!ok) error = "FFmpeg's x11grab pipeline did not run; see " + dir + "/ffmpeg.err";
    return ok;
}

// --- the report -----------------------------------------------------------------------

class Report {
public:
    Report() : colour_(isatty(1)) {}
    void line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, fmt);
        std::vprintf(fmt, args);
        va_end(args);
        std::printf("\n");
        std::fflush(stdout);
    }
    void blank() {
        std::printf("\n");
        std::fflush(stdout);
    }
    // As the other benchmarks print them: the word first, then what it is about.
    void info(const std::string& text) { line("info  %s", text.c_str()); }
    // One target: one word, its figure and the limit.
    void target(const std::string& text, bool met) {
        const char* word = met ? "PASS" : "FAIL";
        if (colour_)
            line("%s%s\033[0m  %s", met ? "\033[32m" : "\033[31m", word, text.c_str());
        else
            line("%s  %s", word, text.c_str());
        missed_ += met ? 0 : 1;
    }
    int missed() const { return missed_; }

private:
    bool colour_;
    int missed_ = 0;
};

// The audio run's targets: what the launcher received and what the audio path cost.
// `targets` false: the same figures as information (the comparison run at normal priority).
// `cpu_target` false: the CPU share as a figure (beside a busy core for every core, each unit of
// work costs more, and the cadence is what that run is about).
int report_audio(const AgentResult& agent, const std::string& dir, bool targets, bool cpu_target,
                 Report& report) {
    if (!agent.audio_received || !agent.audio_cpu_measured) {
        report.line(
            "session_bench: the audio run measured no audio (%s); see %s",
            agent.audio_received ? "no audio thread or parec in the agent" : "the launcher received none",
            dir.c_str());
        return 3;
    }
    auto verdict = [&](const std::string& line, bool met) {
        if (targets)
            report.target(line, met);
        else
            report.info(line);
    };
    const AudioReceived& a = agent.audio;
    const AudioCpu& cpu = agent.audio_cpu;
    const std::string log = read_text(dir + "/agent.log");
    const std::string priority = "AudioStream: audio thread priority: ";
    if (const size_t at = log.find(priority); at != std::string::npos)
        report.info("the agent's audio thread ran at " +
                    log.substr(at + priority.size(), log.find('\n', at) - at - priority.size()));
    report.info(
        fmt("audio received: %.0f packets over %.2f s, %.2f %% of the sequence numbers sent; "
            "inter-arrival p50 %.2f ms, max %.2f ms",
            a.packets, a.span_s, a.percent_of_sequence(), a.interarrival_p50_ms, a.interarrival_max_ms));
    report.info(
        fmt("audio decoded by the launcher: tone %.1f Hz, peak %d; %d parity symbols, %d packet(s) "
            "rebuilt, %d lost, %d decode error(s)",
            a.tone_hz, a.peak, a.parity, a.recovered, a.lost, a.decode_errors));
    verdict(
        fmt("audio packets received %.2f %% of 200 a second (%.2f %% of the sequence); limit >= 99.5 %%",
            a.percent_of_rate(), a.percent_of_sequence()),
        a.percent_of_rate() >= 99.5 && a.percent_of_sequence() >= 99.5);
    verdict(fmt("audio inter-arrival p99 %.2f ms; limit <= 15 ms", a.interarrival_p99_ms),
                  a.interarrival_p99_ms > 0 && a.interarrival_p99_ms <= 15);
    // The target is the agent's own audio path (capture reads, Opus, sealing, parity, sending).
    // parec, PulseAudio's recorder, runs with arguments fixed by the capture design, so its cost
    // is shown beside it; PulseAudio's daemon serves the desktop either way and is not counted.
    report.info(fmt("parec %.2f %% of one core beside it; the agent's audio thread and parec together %.2f %%",
                    cpu.parec_percent(), cpu.thread_percent() + cpu.parec_percent()));
    const std::string cpu_line =
        fmt("audio path CPU: the agent's audio thread %.2f %% of one core (over %.1f s); limit < 3 %%",
            cpu.thread_percent(), cpu.seconds());
    if (targets && cpu_target)
        report.target(cpu_line, cpu.thread_percent() < 3);
    else
        report.info(cpu_line);
    return 0;
}

// Where a frame's time went, from the start of its capture to its arrival, and how late the frame
// loop woke up for it.
void report_stages(const StageFigures& st, const Scenario& s, Report& report) {
    report.info(fmt("stage split at p50 (the frames between the 45th and 55th percentile): %s",
                    st.at_p50.text().c_str()));
    report.info(fmt("stage split of the slowest 1 %% (%.1f kB a frame, %.0f %% key frames): %s",
                    st.slowest_kb, st.slowest_key_pct, st.slowest.text().c_str()));
    report.info(
        fmt("frame loop wake-up: capture started %.3f ms (p50) / %.3f ms (p99) after the planned "
            "wake-up, %.2f ms before the slot (median lead); the interval is %.2f ms",
            st.wake_late_p50_ms, st.wake_late_p99_ms, st.capture_lead_ms, 1000.0 / s.fps));
}

// A still desktop: what a frame interval costs at rest against a moving frame (the last moving
// run's, on the same cores), and how soon a change goes out.
int report_still(const AgentResult& agent, const Scenario& s, double moving_cpu_ms, Report& report) {
    const double interval_ms = 1000.0 / s.fps;
    report.info(fmt("at rest the agent sent %.1f frames/s (a repeat every %.0f ms keeps the stream alive)",
                    agent.still_frames_per_s,
                    agent.still_frames_per_s > 0 ? 1000.0 / agent.still_frames_per_s : 0));
    if (agent.changes == 0 || agent.change_to_capture_ms.size() < size_t(agent.changes)) {
        report.line("session_bench: the still run saw %zu of its %d changes go out",
                    agent.change_to_capture_ms.size(), agent.changes);
        return 3;
    }
    const double to_capture =
        *std::max_element(agent.change_to_capture_ms.begin(), agent.change_to_capture_ms.end());
    const double to_arrival =
        agent.change_to_arrival_ms.empty()
            ? 0
            : *std::max_element(agent.change_to_arrival_ms.begin(), agent.change_to_arrival_ms.end());
    report.info(fmt("%d changes: the launcher had each within %.2f ms (the slowest; median %.2f ms)",
                    agent.changes, to_arrival, percentile(agent.change_to_arrival_ms, 50)));
    const std::string cpu = fmt("agent CPU at rest %.3f ms a frame interval", agent.still_cpu_ms_per_slot);
    if (moving_cpu_ms > 0)
        report.target(cpu + fmt(" = %.1f %% of a moving frame's %.2f ms; limit 10 %%",
                                100.0 * agent.still_cpu_ms_per_slot / moving_cpu_ms, moving_cpu_ms),
                      agent.still_cpu_ms_per_slot <= 0.1 * moving_cpu_ms);
    else
        report.info(cpu + " (no moving run before it to compare with)");
    // The frame that takes a change is the next slot's: its capture was planned for within an
    // interval of the drawing.
    const double to_slot = *std::max_element(agent.change_to_slot_ms.begin(), agent.change_to_slot_ms.end());
    report.info(fmt("%d changes: the capture that took each started within %.2f ms of it (the slowest)",
                    agent.changes, to_capture));
    report.target(fmt("the first frame after a change is its next slot's: its capture was planned %.2f ms "
                      "after the change was drawn (the slowest of %d); limit one frame interval, %.2f ms",
                      to_slot, agent.changes, interval_ms),
                  to_slot <= interval_ms);
    return 0;
}

int run_scenario(const Options& o, const Scenario& s, Desktop& desktop, const std::vector<int>& pinned_cores,
                 const std::string& scratch, Report& report, double& moving_cpu_ms) {
    const std::string dir = scratch + "/" + s.name;
    std::filesystem::create_directories(dir);
    CpuLoad load;
    const std::vector<int> allowed = allowed_cores();
    const int cores_allowed = int(allowed.size());
    // The desktop keeps its cores to itself: what is left is the agent's, its baselines' and the
    // busy threads'. Unpinned, the agent may use any of them (an empty list when the desktop has
    // no cores of its own: any core at all).
    const std::vector<int>& desktop_cores = desktop.cores();
    auto without = [](const std::vector<int>& from, const std::vector<int>& taken) {
        std::vector<int> left;
        for (int c : from)
            if (std::find(taken.begin(), taken.end(), c) == taken.end()) left.push_back(c);
        return left;
    };
    const std::vector<int> machine = without(allowed, desktop_cores);
    const std::vector<int> cores =
        s.pinned ? pinned_cores : desktop_cores.empty() ? std::vector<int>{} : machine;
    // Pinned, the launcher has a core of its own, as on the player's PC (left free, the scheduler
    // puts it on the agent's two cores, the only ones not busy, where it preempted the encode and
    // the frame loop's wake-up), and every other core is busy; unpinned, one busy thread per two
    // of the machine's cores (or per core the agent may use).
    std::vector<int> other_cores = without(machine, cores);
    std::vector<int> launcher_cores;
    if (s.pinned && other_cores.size() > 1) {
        launcher_cores = {other_cores.back()};
        other_cores.pop_back();
    }
    const int load_threads = s.pinned            ? int(other_cores.size())
                             : s.every_core_busy ? int(machine.size())
                                                 : std::max(cores_allowed / 2, 1);
    if (s.load && load_threads > 0 &&
        !load.start(load_threads, s.pinned ? other_cores : cores, s.pinned)) {
        report.line("session_bench: cannot start the competing load");
        return 3;
    }
    const std::string beside = !s.load    ? ""
                               : s.pinned ? fmt(", beside %d busy threads on the other cores", load_threads)
                                          : fmt(", beside %d busy threads on the same cores", load_threads);
    const std::string agent_where = s.pinned              ? "pinned to cores " + cores_text(cores)
                                    : desktop_cores.empty() ? std::string("unpinned")
                                                            : "unpinned on cores " + cores_text(cores);
    const std::string desktop_where =
        (desktop_cores.empty() ? "; the desktop shares the cores"
                               : "; the desktop on cores " + cores_text(desktop_cores) + " of its own") +
        (launcher_cores.empty() ? ""
                                : "; the launcher on core " + cores_text(launcher_cores) + " of its own");
    report.blank();
    report.line("run %s: %ux%u@%u, %u kbit/s, agent %s%s%s; load average %s at its start", s.name.c_str(),
                s.width, s.height, s.fps, s.kbps, agent_where.c_str(), beside.c_str(), desktop_where.c_str(),
                load_average().c_str());
    report.line("  content: %s%s", desktop.content().c_str(),
                s.audio ? fmt("; sound: %s", SoundServer::content()).c_str() : "");

    const sysinfo::CpuTimes started = machine_time();
    std::string error;
    SoundServer sound;
    if (s.audio && !sound.start(dir, error)) {
        report.line("session_bench: %s", error.c_str());
        return 3;
    }
    BareResult bare;
    const bool with_bare = !s.hevc && !s.audio && !s.still;
    if (with_bare && !run_bare(s, desktop.display(), o.bare_frames, cores, bare, error)) {
        report.line("session_bench: %s", error.c_str());
        return 3;
    }
    AgentResult agent;
    if (!run_agent(o, s, desktop.display(), cores, launcher_cores, s.audio ? &sound : nullptr, dir, agent,
                   error)) {
        report.line("session_bench: %s", error.c_str());
        return 3;
    }
    FfmpegResult ffmpeg;
    const bool with_ffmpeg = s.pinned && s.targets && !s.still;
    if (with_ffmpeg && !run_ffmpeg(o, s, desktop.display(), cores, dir, ffmpeg, error)) {
        report.line("session_bench: %s", error.c_str());
        return 3;
    }
    load.stop();
    sound.stop();
    const double stolen = steal_pct(started, machine_time());

    if (with_bare)
        report.info(
            fmt("bare libx264 (%d slice threads, YUV 4:2:0 in, same options, on the agent's cores): %.2f ms "
                "a frame (median), %.2f ms CPU a frame, %.0f B a frame; its BGRA->YUV conversion %.2f ms",
                bare.slice_threads, bare.wall_ms, bare.cpu_ms, bare.bytes_per_frame, bare.convert_ms));
    const std::string threads =
        s.hevc ? "libx265"
               : fmt("libx264 with %d slice threads, %s", agent.slice_threads, agent.rate_control.c_str());
    report.info(
        fmt("agent: %llu frames received, %.1f datagrams a frame, %s, %llu frame(s) dropped behind "
            "the sender, %d warning(s), %d error(s) in its log",
            (unsigned long long)agent.frames_received, agent.datagrams_per_frame, threads.c_str(),
            (unsigned long long)agent.dropped, agent.warnings, agent.errors));
    report.info("agent time split per frame: " + agent.split);
    if (!agent.slow_encoder.empty()) report.info("the agent warned: " + agent.slow_encoder);
    report.info(
        fmt("latency as the launcher measures it (from the picture's timestamp): p50 %.2f ms, p99 "
            "%.2f ms (after the first %.1f s)",
            agent.latency_p50_ms, agent.latency_p99_ms, kSkipFirstS));
    // On a virtual machine the host's other guests take cores away unseen by the load average.
    report.info(fmt("the hypervisor took %.1f %% of the machine's CPU time during the run (steal)", stolen));
    if (with_ffmpeg)
        report.info(
            fmt("ffmpeg x11grab -> libx264 (4 slice threads) -> UDP, pinned to %s: %.2f ms CPU a "
                "frame, %.2f frames/s",
                cores_text(cores).c_str(), ffmpeg.cpu_ms_per_frame, ffmpeg.fps));

    if (s.still) return report_still(agent, s, moving_cpu_ms, report);
    if (agent.stages.frames > 0)
        report_stages(agent.stages, s, report);
    else
        report.info("the agent wrote no stage log (QV_STAGE_LOG): latency from capture start not measured");

    const std::string fps = fmt("frames/s received %.2f", agent.fps);
    const StageFigures& st = agent.stages;
    const std::string latency = fmt("latency from capture start p50 %.2f ms", st.latency_p50_ms);
    const std::string tail = fmt("latency from capture start p99 %.2f ms", st.latency_p99_ms);
    const std::string cpu = fmt("agent CPU %.2f ms a frame", agent.cpu_ms_per_frame);
    const std::string memory = fmt("agent peak RSS %.1f MB", agent.peak_rss_mb);
    const double cpu_ratio = bare.cpu_ms > 0 ? agent.cpu_ms_per_frame / bare.cpu_ms : 0;
    const std::string against_bare = fmt(" = %.2f x the bare encode's %.2f ms", cpu_ratio, bare.cpu_ms);
    if (!s.targets) {
        report.info(fps);
        report.info(latency);
        report.info(tail);
        report.info(with_bare ? cpu + against_bare : cpu + " (audio thread included)");
        report.info(memory);
        if (s.audio) return report_audio(agent, dir, s.name != "audio-loaded-normal", !s.every_core_busy, report);
        return 0;
    }
    moving_cpu_ms = agent.cpu_ms_per_frame;
    const double latency_limit = bare.wall_ms + 2.0;
    // A frame goes out for each change on the screen: the loop's own rate is what keeps up.
    report.info(fps + fmt(" (%.1f %% of the frame loop's turns found the screen unchanged: the video "
                          "player drew no new picture in time)",
                          agent.turns > 0 ? 100.0 * agent.unchanged_turns / agent.turns : 0));
    report.target(fmt("frame loop turns/s %.2f; limit >= 59.5", agent.turns_per_s()),
                  agent.turns_per_s() >= 59.5);
    report.target(latency + fmt("; limit bare %.2f + 2 = %.2f ms", bare.wall_ms, latency_limit),
                  st.latency_p50_ms > 0 && st.latency_p50_ms <= latency_limit);
    report.target(tail + fmt("; limit %.0f ms", kLatencyP99LimitMs),
                  st.latency_p99_ms > 0 && st.latency_p99_ms <= kLatencyP99LimitMs);
    report.target(cpu + against_bare + "; limit 1.3 x bare", cpu_ratio <= 1.3);
    report.target(memory + "; limit 200 MB", agent.peak_rss_mb <= 200);
    if (with_ffmpeg) {
        const double ratio =
            ffmpeg.cpu_ms_per_frame > 0 ? agent.cpu_ms_per_frame / ffmpeg.cpu_ms_per_frame : 0;
        report.target(cpu + fmt(" = %.2f x FFmpeg's %.2f ms on the same cores; limit %.1f x", ratio,
                                ffmpeg.cpu_ms_per_frame, kFfmpegCpuShare),
                      ratio > 0 && ratio <= kFfmpegCpuShare);
    }
    return 0;
}

int run(const Options& o) {
    const std::vector<int> allowed = allowed_cores();
    std::vector<int> pinned = o.cores;
    if (pinned.empty()) pinned.assign(allowed.begin(), allowed.begin() + std::min<size_t>(2, allowed.size()));
    // The desktop's own cores: the first two after the pinned ones, when at least one core is left
    // for the busy threads beside them.
    std::vector<int> desktop_cores = o.desktop_cores;
    if (!o.desktop_cores_given)
        for (int c : allowed)
            if (desktop_cores.size() < 2 && std::find(pinned.begin(), pinned.end(), c) == pinned.end() &&
                allowed.size() >= pinned.size() + 3)
                desktop_cores.push_back(c);
    for (int c : desktop_cores)
        if (std::find(pinned.begin(), pinned.end(), c) != pinned.end() ||
            std::find(allowed.begin(), allowed.end(), c) == allowed.end()) {
            std::fprintf(stderr, "session_bench: desktop core %d is one of --cores or not allowed\n", c);
            return 2;
        }
    const Scenario kScenarios[] = {
        {"loaded", 1920, 1080, 60, 15000, false, true, true},
        {"pinned", 1920, 1080, 60, 15000, true, true, true},
        {"audio", 1920, 1080, 60, 15000, false, false, false, false, true},
        // The audio thread beside a busy core for every core the agent may use.
        {"audio-loaded", 1920, 1080, 60, 15000, false, true, false, false, true, true},
        {"audio-loaded-normal", 1920, 1080, 60, 15000, false, true, false, false, true, true, true},
        {"1440p60", 2560, 1440, 60, 25000, false, false, false},
        {"1080p120", 1920, 1080, 120, 30000, false, false, false},
        {"hevc", 1920, 1080, 60, 15000, false, false, false, true},
        // A desktop at rest, on the pinned run's cores, after it.
        {"still", 1920, 1080, 60, 15000, true, false, true, false, false, false, false, true},
    };
    ScratchDir scratch_dir;
    if (!scratch_dir.create("qv-session-bench")) return 3;
    const std::string& scratch = scratch_dir.path();

    Report report;
    report.line("session_bench: the agent on a desktop with moving, noisy video, %.0f s a run, on loopback",
                o.seconds);
    report.line("machine: %zu cores allowed, load average %s at the start; the desktop on %s", allowed.size(),
                load_average().c_str(),
                desktop_cores.empty() ? "any core" : ("cores " + cores_text(desktop_cores) + " of its own").c_str());
    int status = 0;
    double moving_cpu_ms = 0;  // the last moving run's, for the still desktop's
    Desktop desktop;
    desktop.set_cores(desktop_cores);
    desktop.set_plain_drawing(true);
    std::string desktop_key;
    for (const auto& s : kScenarios) {
        if (std::find(o.runs.begin(), o.runs.end(), s.name) == o.runs.end()) continue;
        const std::string key = fmt("%ux%u@%u%s", s.width, s.height, s.fps, s.still ? " still" : "");
        std::string error;
        if (key != desktop_key) {
            desktop.stop();
            if (!desktop.start(s.width, s.height, s.fps, scratch, error, s.still)) {
                report.line("session_bench: %s", error.c_str());
                status = 3;
                break;
            }
            desktop_key = key;
        }
        status = run_scenario(o, s, desktop, pinned, scratch, report, moving_cpu_ms);
        if (status != 0) break;
    }
    desktop.stop();
    if (status == 0) {
        report.blank();
        if (report.missed() == 0)
            report.line("session_bench: every target met");
        else
            report.line("session_bench: %d target(s) missed", report.missed());
    }
    if (o.keep || status != 0) {
        scratch_dir.keep();
        report.line("session_bench: logs in %s", scratch.c_str());
    }
    if (status != 0) return status;
    return report.missed() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
    qv::bench::Options options;
    std::string error;
    const bool parsed = qv::bench::parse_options(argc, argv, options, error);
    if (const int code = qv::bench::exit_before_run("session_bench", qv::bench::kUsage, parsed, options.help, error);
        code >= 0)
        return code;
    av_log_set_level(AV_LOG_QUIET);  // no libx264 statistics in the report
    qv::log_level() = int32_t(qv::LogLevel::Error);
    if (!qv::bench::prepare_run()) return 3;
    return qv::bench::run(options);
}
