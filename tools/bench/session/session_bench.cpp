// session_bench: one run of the real agent (synthetic 1920x1080@60, 15 Mbit/s, libx264)
// streaming to the reference launcher on loopback, against a bare libavcodec libx264 encode
// of the same synthetic frames with the same options. Prints the figures and their ratios.
//
//   session_bench [--seconds 20] [--bare-frames 600] [--agent PATH] [--launcher PATH] [--audio]
//
// --audio measures the audio path instead (tools/bench/session/audio_run.cpp).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "core/log.h"
#include "encode/video_encoder.h"
#include "tools/bench/session/audio_run.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
constexpr int kBitrateKbps = 15000;

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double process_cpu_ms() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// --- bare encode ----------------------------------------------------------------------

struct BareResult {
    double encode_ms = 0;      // median BGRA -> YUV 4:2:0 -> libx264, per frame
    double encode_cpu_ms = 0;  // CPU time (all threads) per frame of the same
    double x264_ms = 0;        // median libx264 alone (picture already in YUV)
    double x264_cpu_ms = 0;
    double bytes_per_frame = 0;
    double encoder_ms = 0;  // median VideoEncoder::encode_bgra (the agent's own encoder)
    double encoder_cpu_ms = 0;
};

// The agent's encoder options for libx264: no B-frames, low delay, CBR-ish rate control with
// a 1/8 s buffer, ultrafast + zerolatency, automatic slice threads, forced key frames are IDRs.
AVCodecContext* open_x264() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->time_base = {1, kFps};
    ctx->framerate = {kFps, 1};
    ctx->max_b_frames = 0;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->gop_size = 30 * kFps;
    ctx->bit_rate = ctx->rc_max_rate = int64_t(kBitrateKbps) * 1000;
    ctx->rc_buffer_size = kBitrateKbps * 125;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->thread_count = 0;
    ctx->thread_type = FF_THREAD_SLICE;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    int rc = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) avcodec_free_context(&ctx);
    return ctx;
}

bool run_bare(int frames, BareResult& out) {
    auto capture = qv::make_capture("synthetic", "", kWidth, kHeight);
    if (!capture || !capture->init()) return false;
    AVCodecContext* ctx = open_x264();
    if (!ctx) return false;
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                     SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = kWidth;
    picture->height = kHeight;
    av_frame_get_buffer(picture, 32);
    AVPacket* packet = av_packet_alloc();

    qv::CapturedFrame frame;
    std::vector<double> full, x264_only;
    double cpu_full = 0, cpu_x264 = 0, bytes = 0;
    for (int i = 0; i < frames; ++i) {
        capture->capture_frame(frame);  // not timed: both sides get the same pictures
        double t0 = now_ms(), c0 = process_cpu_ms();
        av_frame_make_writable(picture);
        const uint8_t* planes[1] = {frame.data.data()};
        const int strides[1] = {kWidth * 4};
        sws_scale(sws, planes, strides, 0, kHeight, picture->data, picture->linesize);
        double t1 = now_ms(), c1 = process_cpu_ms();
        picture->pts = i;
        avcodec_send_frame(ctx, picture);
        while (avcodec_receive_packet(ctx, packet) == 0) {
            bytes += packet->size;
            av_packet_unref(packet);
        }
        double t2 = now_ms(), c2 = process_cpu_ms();
        full.push_back(t2 - t0);
        x264_only.push_back(t2 - t1);
        cpu_full += c2 - c0;
        cpu_x264 += c2 - c1;
    }
    out.encode_ms = median(full);
    out.x264_ms = median(x264_only);
    out.encode_cpu_ms = cpu_full / frames;
    out.x264_cpu_ms = cpu_x264 / frames;
    out.bytes_per_frame = bytes / frames;

    // The agent's encoder on the same pictures: what is left of the agent's CPU is the session's.
    qv::VideoEncoder encoder;
    qv::EncoderSettings settings{0, 3, kWidth, kHeight, kFps, kBitrateKbps};
    if (!encoder.init(settings)) return false;
    qv::EncodedFrame encoded;
    std::vector<double> agent_encoder;
    double cpu_encoder = 0;
    for (int i = 0; i < frames; ++i) {
        capture->capture_frame(frame);
        double t0 = now_ms(), c0 = process_cpu_ms();
        encoded.data.clear();
        encoder.encode_bgra(frame.data, frame.width, frame.height, frame.timestamp, encoded);
        agent_encoder.push_back(now_ms() - t0);
        cpu_encoder += process_cpu_ms() - c0;
    }
    out.encoder_ms = median(agent_encoder);
    out.encoder_cpu_ms = cpu_encoder / frames;
    encoder.shutdown();
    av_packet_free(&packet);
    av_frame_free(&picture);
    sws_freeContext(sws);
    avcodec_free_context(&ctx);
    capture->shutdown();
    return true;
}

// --- the real agent and launcher -------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
            const std::string& err) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    for (const auto& e : env) putenv(strdup(e.c_str()));
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o >= 0) dup2(o, 1);
    if (e >= 0) dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

int wait_for(pid_t pid, double timeout_s) {
    double deadline = now_ms() + timeout_s * 1000;
    while (now_ms() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

uint16_t free_port_base() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t base = uint16_t(std::uniform_int_distribution<int>(30000, 40000)(rng));
        bool all = true;
        for (int i = 0; i < 6 && all; ++i)
            all = port_free(SOCK_STREAM, uint16_t(base + i)) && port_free(SOCK_DGRAM, uint16_t(base + i));
        if (all) return base;
    }
    return 0;
}

// CPU time (user + system, all threads) of a process in milliseconds.
double cpu_ms_of(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) {
            stime = std::stoull(f);
            break;
        }
    }
    return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

double peak_rss_mb(pid_t pid) {
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// Seconds since midnight of the first log line containing `needle`, -1 when none.
double log_time_s(const std::string& log, const std::string& needle) {
    std::istringstream lines(log);
    std::string line;
    std::regex prefix(R"(^\[\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2}\.\d{6})\])");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (line.find(needle) != std::string::npos && std::regex_search(line, m, prefix))
            return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
    }
    return -1;
}

struct AgentResult {
    double fps = 0;
    double frames = 0;
    double streaming_s = 0;
    double latency_p50_ms = 0;
    double latency_p95_ms = 0;
    double cpu_ms_per_frame = 0;
    double peak_rss_mb = 0;
    uint64_t launcher_frames = 0;
};

bool run_agent(const std::string& agent, const std::string& launcher, double seconds, AgentResult& out) {
    char dir_template[] = "/tmp/qv-session-bench.XXXXXX";
    if (!mkdtemp(dir_template)) return false;
    std::string dir = dir_template;
    uint16_t base = free_port_base();
    if (base == 0) return false;
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    char token[33];
    sodium_bin2hex(token, sizeof token, raw, sizeof raw);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char*>(token), strlen(token));
    char hash[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hash, sizeof hash, digest, sizeof digest);

    std::string log = dir + "/agent.log";
    pid_t agent_pid = spawn({agent, "--verbose", "--capture", "synthetic", "--encoder", "x264", "--port-base",
                             std::to_string(base), "--token-sha256", hash, "--reconnect-grace", "0"},
                            {"QV_LOG_FILE=" + log}, dir + "/agent.out", dir + "/agent.err");
    pid_t launcher_pid = spawn({launcher,
                                "--host",
                                "127.0.0.1",
                                "--bind",
                                "127.0.0.1",
                                "--port-base",
                                std::to_string(base),
                                "--token",
                                token,
                                "--width",
                                std::to_string(kWidth),
                                "--height",
                                std::to_string(kHeight),
                                "--fps",
                                std::to_string(kFps),
                                "--bitrate",
                                std::to_string(kBitrateKbps),
                                "--duration",
                                std::to_string(seconds),
                                "--end-session"},
                               {}, dir + "/launcher.out", dir + "/launcher.err");

    // CPU from the moment streaming starts, so start-up and the handshake do not count.
    double cpu_at_start = -1;
    double give_up = now_ms() + 30'000;
    while (now_ms() < give_up && cpu_at_start < 0) {
        if (read_text(log).find("Streaming: ") != std::string::npos) cpu_at_start = cpu_ms_of(agent_pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int launcher_rc = wait_for(launcher_pid, seconds + 60);
    give_up = now_ms() + 10'000;
    while (now_ms() < give_up && read_text(log).find("Session end (") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double cpu_at_end = cpu_ms_of(agent_pid);
    out.peak_rss_mb = peak_rss_mb(agent_pid);
    kill(agent_pid, SIGTERM);
    wait_for(agent_pid, 10);

    std::string text = read_text(log);
    std::smatch m;
    if (launcher_rc != 0 || cpu_at_start < 0 ||
        !std::regex_search(text, m, std::regex(R"(Session end \([a-z_]+\): ([0-9]+) frames)"))) {
        std::fprintf(stderr, "session_bench: the run failed (launcher rc=%d); see %s\n", launcher_rc,
                     dir.c_str());
        return false;
    }
    out.frames = std::stod(m[1]);
    out.streaming_s = log_time_s(text, "Session end (") - log_time_s(text, "Streaming: ");
    out.fps = out.streaming_s > 0 ? out.frames / out.streaming_s : 0;
    out.cpu_ms_per_frame = (cpu_at_end - cpu_at_start) / std::max(out.frames, 1.0);

    std::string summary_line;
    std::istringstream lines(read_text(dir + "/launcher.out"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '{') summary_line = line;
    auto summary = nlohmann::json::parse(summary_line, nullptr, false);
    if (!summary.is_object()) return false;
    out.latency_p50_ms = summary["latency_ms"].value("p50", 0.0);
    out.latency_p95_ms = summary["latency_ms"].value("p95", 0.0);
    out.launcher_frames = summary.value("frames_decoded", uint64_t(0));
    std::filesystem::remove_all(dir);
    return true;
}

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20;
    int bare_frames = 600;
    std::string agent = QV_BENCH_AGENT, launcher = QV_BENCH_LAUNCHER;
    bool audio = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--audio") continue;
        audio = true;
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        break;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (name == "--bare-frames")
            bare_frames = std::atoi(argv[i + 1]);
        else if (name == "--agent")
            agent = argv[i + 1];
        else if (name == "--launcher")
            launcher = argv[i + 1];
        else {
            std::fprintf(
                stderr,
                "usage: %s [--seconds S] [--bare-frames N] [--agent PATH] [--launcher PATH] [--audio]\n",
                argv[0]);
            return 2;
        }
    }
    if (sodium_init() < 0) return 1;
    if (audio) return qv::bench::run_audio_bench(agent, launcher, seconds);
    av_log_set_level(AV_LOG_ERROR);
    qv::log_level() = int32_t(qv::LogLevel::Warn);
    qv::log_level() = int32_t(qv::LogLevel::Warn);

    BareResult bare;
    if (!run_bare(bare_frames, bare)) {
        std::fprintf(stderr, "session_bench: libx264 is not available\n");
        return 1;
    }
    AgentResult run;
    if (!run_agent(agent, launcher, seconds, run)) return 1;

    std::printf("session_bench: synthetic %dx%d@%d, %d kbit/s, libx264, %.0f s on loopback\n", kWidth,
                kHeight, kFps, kBitrateKbps, seconds);
    std::printf(
        "bare encode (BGRA->YUV420 + libx264): median %.2f ms/frame, CPU %.2f ms/frame, %.0f B/frame\n",
        bare.encode_ms, bare.encode_cpu_ms, bare.bytes_per_frame);
    std::printf("bare libx264 alone (YUV420 in):       median %.2f ms/frame, CPU %.2f ms/frame\n",
                bare.x264_ms, bare.x264_cpu_ms);
    std::printf("VideoEncoder::encode_bgra (same pictures): median %.2f ms/frame, CPU %.2f ms/frame\n",
                bare.encoder_ms, bare.encoder_cpu_ms);
    std::printf("agent: %.0f frames in %.2f s = %.2f fps sent (launcher decoded %llu)\n", run.frames,
                run.streaming_s, run.fps, (unsigned long long)run.launcher_frames);

    // Targets against the bare libx264 encode (picture already in YUV, same options): the agent's
    // capture, colour conversion, packetizing, sealing and sending all count as its overhead.
    double latency_limit = 1.3 * bare.x264_ms + 2.0;
    double cpu_ratio = run.cpu_ms_per_frame / bare.x264_cpu_ms;
    std::printf("fps:     %.2f frames sent per second (target >= 59.5)  %s\n", run.fps,
                verdict(run.fps >= 59.5));
    std::printf(
        "latency: capture -> last datagram received, p50 %.2f ms (p95 %.2f); ratio %.2f to bare libx264 "
        "%.2f ms; limit 1.3 x %.2f + 2 = %.2f ms  %s\n",
        run.latency_p50_ms, run.latency_p95_ms, run.latency_p50_ms / bare.x264_ms, bare.x264_ms, bare.x264_ms,
        latency_limit, verdict(run.latency_p50_ms <= latency_limit));
    std::printf(
        "cpu:     agent %.2f ms/frame; ratio %.2f to bare libx264 %.2f ms/frame (target <= 1.3)  %s\n",
        run.cpu_ms_per_frame, cpu_ratio, bare.x264_cpu_ms, verdict(cpu_ratio <= 1.3));
    std::printf("memory:  peak RSS %.1f MB (target <= 200)  %s\n", run.peak_rss_mb,
                verdict(run.peak_rss_mb <= 200));
    std::printf("the session's own share (agent CPU minus encode_bgra): %.2f ms/frame\n",
                run.cpu_ms_per_frame - bare.encoder_cpu_ms);
    std::printf("against the bare encode with its BGRA->YUV conversion: latency ratio %.2f, cpu ratio %.2f\n",
                run.latency_p50_ms / bare.encode_ms, run.cpu_ms_per_frame / bare.encode_cpu_ms);
    return 0;
}
