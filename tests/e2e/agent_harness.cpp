#include "tests/e2e/agent_harness.h"

#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

namespace qv::e2e {

using namespace std::chrono_literals;

std::string agent_binary() { return test::binary_dir() + "/app/quovia-agent"; }
std::string launcher_binary() { return test::binary_dir() + "/tools/launcher/qv-launcher"; }

std::string missing_binaries() {
    std::string missing;
    for (const auto& path : {agent_binary(), launcher_binary()}) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IXUSR))
            missing += (missing.empty() ? "" : ", ") + path;
    }
    return missing;
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::string random_token() {
    if (sodium_init() < 0) return {};
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    return hex;
}

Agent::Agent() {
    token_ = random_token();
    if (token_.empty()) return;
    port_base_ = ports_.base();
    log_path_ = dir_.file("agent.log");
    runtime_dir_ = dir_.file("run");
    // Without a runtime dir of its own every agent would bind (and unlink) the same shared panic
    // socket under /tmp.
    if (::mkdir(runtime_dir_.c_str(), 0700) != 0) port_base_ = 0;
}

Agent::~Agent() { process_.stop(); }

bool Agent::start(const std::vector<std::string>& extra_args, const std::vector<std::string>& env,
                  const std::string& ready_line) {
    return start_in({}, extra_args, env, ready_line);
}

bool Agent::start_in(const std::vector<std::string>& prefix, const std::vector<std::string>& extra_args,
                     const std::vector<std::string>& env, const std::string& ready_line) {
    if (port_base_ == 0) return false;
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {agent_binary(), "--verbose", "--port-base", std::to_string(port_base_),
                             "--token-sha256", sha256_hex(token_)});
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // The caller's entries come later and win (putenv in order).
    std::vector<std::string> full_env = {"QV_LOG_FILE=" + log_path_, "XDG_RUNTIME_DIR=" + runtime_dir_};
    full_env.insert(full_env.end(), env.begin(), env.end());
    if (!process_.start(argv, full_env, dir_.file("agent.out"), dir_.file("agent.err"))) return false;
    // Only once our agent holds the control port can the launcher not reach someone else's
    // listener that took the port while the agent was starting (sanitizer builds start slowly).
    const std::string listening =
        ready_line.empty() ? "TcpControlServer: listening on port " + std::to_string(port_base_ + 3) : ready_line;
    bool exited = false;
    bool up = test::wait_until(
        [&] {
            if (count_in_log(listening) > 0) return true;
            exited = !process_.running();
            return exited;
        },
        60s, 50ms);
    if (!up || exited) {
        std::cerr << "Agent: no '" << listening << "'" << (exited ? " (it exited)" : "")
                  << "\n---- agent log ----\n"
                  << log() << "---- agent stderr ----\n"
                  << test::read_file(dir_.file("agent.err")) << "----\n";
        return false;
    }
    return true;
}

std::string Agent::stop_and_collect_findings() {
    if (process_.running()) {
        process_.signal(SIGTERM);
        process_.wait_exit(30s);
    }
    process_.stop();
    std::string err = test::read_file(dir_.file("agent.err"));
    std::string findings;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos)
            findings += line + "\n";
    }
    return findings;
}

std::string Agent::log() const { return test::read_file(log_path_); }

int Agent::count_in_log(const std::string& needle) const {
    std::string text = log();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

bool Agent::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout, int times) const {
    return test::wait_until([&] { return count_in_log(needle) >= times; }, timeout,
                            std::chrono::milliseconds(50));
}

std::vector<std::string> launcher_command(const Agent& agent, const std::vector<std::string>& args,
                                          const std::string& token_override, const LauncherNet& net) {
    std::vector<std::string> argv = net.command_prefix;
    argv.insert(argv.end(), {launcher_binary(), "--host", net.agent_host, "--bind", net.bind, "--port-base",
                             std::to_string(agent.port_base()), "--token",
                             token_override.empty() ? agent.token() : token_override});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

LauncherRun run_launcher(Agent& agent, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, const std::string& token_override,
                         const LauncherNet& net) {
    static int run_number = 0;
    std::string tag = std::to_string(++run_number);
    std::string out = agent.dir().file("launcher" + tag + ".out");
    std::string err = agent.dir().file("launcher" + tag + ".err");
    LauncherRun run;
    test::ChildProcess launcher;
    if (!launcher.start(launcher_command(agent, args, token_override, net), {}, out, err)) return run;
    run.exit_code = launcher.wait_exit(timeout);
    if (run.exit_code < 0) launcher.stop();
    run.stdout_text = test::read_file(out);
    run.stderr_text = test::read_file(err);
    run.summary = launcher_summary(run.stdout_text);
    return run;
}

nlohmann::json launcher_summary(const std::string& stdout_text) {
    std::istringstream lines(stdout_text);
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty() && line.front() == '{') last = line;
    nlohmann::json summary = last.empty() ? nlohmann::json() : nlohmann::json::parse(last, nullptr, false);
    return summary.is_discarded() ? nlohmann::json() : summary;
}

long long frames_in_end_line(const std::string& log, const std::string& reason) {
    std::regex re("Session end \\(" + reason + "\\): ([0-9]+) frames in");
    std::smatch m;
    if (!std::regex_search(log, m, re)) return -1;
    return std::stoll(m[1].str());
}

std::vector<int64_t> line_times_us(const std::string& log, const std::string& needle) {
    std::vector<int64_t> times;
    std::istringstream lines(log);
    std::string line;
    std::regex prefix(R"(^\[\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2})\.(\d{6})\])");
    while (std::getline(lines, line)) {
        if (line.find(needle) == std::string::npos) continue;
        std::smatch m;
        if (!std::regex_search(line, m, prefix)) continue;
        int64_t s = std::stoll(m[1].str()) * 3600 + std::stoll(m[2].str()) * 60 + std::stoll(m[3].str());
        times.push_back(s * 1'000'000 + std::stoll(m[4].str()));
    }
    return times;
}

int64_t local_time_of_day_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::localtime_r(&ts.tv_sec, &tm);
    int64_t s = int64_t(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec;
    return s * 1'000'000 + ts.tv_nsec / 1000;
}

int64_t time_of_day_diff_us(int64_t a, int64_t b) {
    constexpr int64_t kDay = 86'400'000'000;
    int64_t d = b - a;
    if (d < -kDay / 2) d += kDay;
    if (d > kDay / 2) d -= kDay;
    return d;
}

bool read_png_bgr(const std::string& png, const std::string& scratch_dir, int width, int height,
                  std::vector<uint8_t>& bgr) {
    std::string raw = scratch_dir + "/picture.bgr";
    test::ChildProcess ffmpeg;
    if (!ffmpeg.start({"ffmpeg", "-v", "error", "-y", "-i", png, "-f", "rawvideo", "-pix_fmt", "bgr24", raw}))
        return false;
    if (ffmpeg.wait_exit(std::chrono::seconds(30)) != 0) return false;
    std::string bytes = test::read_file(raw);
    if (bytes.size() != size_t(width) * size_t(height) * 3) return false;
    bgr.assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace qv::e2e
