#include "tools/bench/session/audio_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <thread>
#include <vector>

namespace qv::bench {
namespace {

constexpr double kPacketsPerSecond = 200;

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child with extra environment entries and its output in files; the caller stops it by pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    for (const auto& e : env) putenv(strdup(e.c_str()));
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
}

int wait_exit(pid_t pid, double timeout_s) {
    const double deadline = now_s() + timeout_s;
    while (now_s() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    wait_exit(pid, 5);
}

bool run_ok(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out) {
    return wait_exit(spawn(argv, env, out), 15) == 0;
}

// user + system CPU seconds of /proc/<path>/stat (a process or one of its threads).
double cpu_s(const std::string& stat_path) {
    std::string stat = read_text(stat_path);
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) {
            stime = std::stoull(f);
            break;
        }
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The stat path of the agent's audio thread (named qv-audio), empty while there is none.
std::string audio_thread_stat(pid_t agent) {
    const std::string tasks = "/proc/" + std::to_string(agent) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return "";
    std::string found;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + e->d_name;
        if (read_text(task + "/comm") == "qv-audio\n") found = task + "/stat";
    }
    closedir(dir);
    return found;
}

std::string load_average() {
    std::istringstream in(read_text("/proc/loadavg"));
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Seconds since midnight of the first log line holding `needle`, -1 when none.
double log_time_s(const std::string& log, const std::string& needle) {
    std::istringstream lines(log);
    const std::regex prefix(R"(^\[\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2}\.\d{6})\])");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line.find(needle) != std::string::npos && std::regex_search(line, m, prefix))
            return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
    }
    return -1;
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
        uint16_t base = uint16_t(std::uniform_int_distribution<int>(40000, 50000)(rng));
        bool all = true;
        for (int i = 0; i < 6 && all; ++i)
            all = port_free(SOCK_STREAM, uint16_t(base + i)) && port_free(SOCK_DGRAM, uint16_t(base + i));
        if (all) return base;
    }
    return 0;
}

// The private sound server: null sink "qvbench" as the default sink with a 440 Hz sine in it.
struct Pulse {
    std::string dir;
    std::string server;
    pid_t pid = -1;

    bool start(const std::string& base) {
        dir = base;
        const std::string run = dir + "/run", home = dir + "/home";
        mkdir(run.c_str(), 0700);
        mkdir(home.c_str(), 0700);
        server = "unix:" + run + "/native";
        pid = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disallow-exit",
                     "--use-pid-file=no",
                     "--load=module-native-protocol-unix socket=" + run + "/native auth-anonymous=1",
                     "--load=module-null-sink sink_name=qvbench"},
                    {"PULSE_RUNTIME_PATH=" + run, "HOME=" + home, "DBUS_SESSION_BUS_ADDRESS=disabled:"},
                    dir + "/pulse.log");
        const double deadline = now_s() + 15;
        while (now_s() < deadline && !run_ok({"pactl", "info"}, env(), dir + "/pactl.log"))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return run_ok({"pactl", "set-default-sink", "qvbench"}, env(), dir + "/pactl.log") &&
               run_ok({"pactl", "load-module", "module-sine", "sink=qvbench", "frequency=440"}, env(),
                      dir + "/pactl.log");
    }
    std::vector<std::string> env() const { return {"PULSE_SERVER=" + server}; }
    ~Pulse() { stop(pid); }
};

struct Figures {
    nlohmann::json audio;
    double video_fps = 0;
    unsigned long long frames = 0;
    long long frames_decoded = 0;
    double audio_thread_cpu_s = 0;
    double parec_cpu_s = 0;
    double audio_s = 0;  // from the audio stream's start to its last CPU sample
};

bool run(const std::string& agent, const std::string& launcher, double seconds, const std::string& dir,
         Figures& out) {
    Pulse pulse;
    if (!pulse.start(dir)) {
        std::fprintf(stderr, "session_bench --audio: PulseAudio did not start; see %s/pulse.log\n",
                     dir.c_str());
        return false;
    }
    const uint16_t base = free_port_base();
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    char token[33];
    sodium_bin2hex(token, sizeof token, raw, sizeof raw);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char*>(token), strlen(token));
    char hash[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hash, sizeof hash, digest, sizeof digest);

    const std::string log = dir + "/agent.log";
    std::vector<std::string> agent_env = pulse.env();
    agent_env.push_back("QV_LOG_FILE=" + log);
    agent_env.push_back("XDG_RUNTIME_DIR=" + dir + "/run");
    pid_t agent_pid =
        spawn({agent, "--verbose", "--capture", "synthetic", "--encoder", "x264", "--audio", "--audio-parity",
               "--port-base", std::to_string(base), "--token-sha256", hash, "--reconnect-grace", "0"},
              agent_env, dir + "/agent.err");
    // Audio starts about a second after the video; the launcher's stream time leaves room for it.
    pid_t launcher_pid = spawn({launcher, "--port-base", std::to_string(base), "--token", token, "--width",
                                "1920", "--height", "1080", "--fps", "60", "--bitrate", "15000", "--duration",
                                std::to_string(seconds + 3), "--end-session"},
                               {}, dir + "/launcher.out");

    // CPU of the audio thread and of parec, sampled until the session ends (the thread goes with it).
    std::string thread_stat, parec_stat;
    double thread_start = -1, parec_start = -1, t_start = 0, t_last = 0;
    const std::regex parec_line(R"(AudioCapture: parec started \([^)]*pid=([0-9]+)\))");
    const double give_up = now_s() + seconds + 90;
    while (now_s() < give_up) {
        int status = 0;
        if (waitpid(launcher_pid, &status, WNOHANG) == launcher_pid) {
            launcher_pid = -1;
            break;
        }
        if (thread_stat.empty()) {
            thread_stat = audio_thread_stat(agent_pid);
            std::smatch m;
            const std::string text = read_text(log);
            if (!thread_stat.empty() && std::regex_search(text, m, parec_line)) {
                parec_stat = "/proc/" + m[1].str() + "/stat";
                thread_start = cpu_s(thread_stat);
                parec_start = cpu_s(parec_stat);
                t_start = now_s();
            } else {
                thread_stat.clear();
            }
        } else {
            const double thread = cpu_s(thread_stat), parec = cpu_s(parec_stat);
            if (thread >= 0 && parec >= 0) {
                out.audio_thread_cpu_s = thread - thread_start;
                out.parec_cpu_s = parec - parec_start;
                t_last = now_s();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out.audio_s = t_last - t_start;
    if (launcher_pid > 0) stop(launcher_pid);
    const double wait_end = now_s() + 15;
    while (now_s() < wait_end && read_text(log).find("Session end (") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop(agent_pid);

    std::string summary_line;
    std::istringstream lines(read_text(dir + "/launcher.out"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '{') summary_line = line;
    auto summary = nlohmann::json::parse(summary_line, nullptr, false);
    const std::string text = read_text(log);
    std::smatch m;
    const double streaming_s = log_time_s(text, "Session end (") - log_time_s(text, "Streaming: ");
    if (!summary.is_object() || streaming_s <= 0 ||
        !std::regex_search(text, m, std::regex(R"(Session end \([a-z_]+\): ([0-9]+) frames)"))) {
        std::fprintf(stderr, "session_bench --audio: the run failed; see %s\n", dir.c_str());
        return false;
    }
    out.frames = std::stoull(m[1]);
    out.video_fps = double(out.frames) / streaming_s;
    out.audio = summary["audio"];
    out.frames_decoded = summary.value("frames_decoded", 0LL);
    return out.audio_s > 0;
}

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

}  // namespace

int run_audio_bench(const std::string& agent, const std::string& launcher, double seconds) {
    char dir_template[] = "/tmp/qv-audio-bench.XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::string dir = dir_template;
    const std::string load_before = load_average();
    Figures f;
    if (!run(agent, launcher, seconds, dir, f)) return 1;
    const auto& a = f.audio;
    const double span_s = a.value("span_s", 0.0);
    const double packets = a.value("packets", 0.0);
    const double of_rate = span_s > 0 ? 100.0 * packets / (kPacketsPerSecond * span_s) : 0;
    const double of_sequence = 100.0 * packets / std::max(1.0, a.value("sequence_span", 0.0));
    const double p99 = a["interarrival_ms"].value("p99", 0.0);
    const double thread_pct = 100.0 * f.audio_thread_cpu_s / f.audio_s;
    const double parec_pct = 100.0 * f.parec_cpu_s / f.audio_s;
    std::printf(
        "session_bench --audio: synthetic 1920x1080@60 15000 kbit/s libx264 + Opus 5 ms 4+2 parity, "
        "a 440 Hz tone from a PulseAudio null sink; load average before %s, after %s\n",
        load_before.c_str(), load_average().c_str());
    std::printf("video:   %.2f frames sent per second (%llu frames), launcher decoded %lld\n", f.video_fps,
                f.frames, f.frames_decoded);
    std::printf(
        "audio:   %.0f packets over %.2f s of audio = %.1f%% of 200/s, %.2f%% of the sequence "
        "(target >= 99.5)  %s\n",
        packets, span_s, of_rate, of_sequence, verdict(of_rate >= 99.5 && of_sequence >= 99.5));
    std::printf("spacing: inter-arrival p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 <= 15)  %s\n",
                a["interarrival_ms"].value("p50", 0.0), p99, a["interarrival_ms"].value("max", 0.0),
                verdict(p99 > 0 && p99 <= 15));
    std::printf(
        "cpu:     audio thread %.2f%% of one core, parec %.2f%%, together %.2f%% over %.1f s "
        "(target audio path < 3)  %s\n",
        thread_pct, parec_pct, thread_pct + parec_pct, f.audio_s, verdict(thread_pct + parec_pct < 3));
    std::printf("decoded: tone %.1f Hz, peak %d, parity %d, recovered %d, lost %d, decode errors %d\n",
                a.value("tone_hz", 0.0), a.value("peak", 0), a.value("parity", 0), a.value("recovered", 0),
                a.value("lost", 0), a.value("decode_errors", 0));
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace qv::bench
