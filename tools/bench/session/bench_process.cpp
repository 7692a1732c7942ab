#include "tools/bench/session/bench_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::bench {
namespace {

// Pids for the signal handler: a fixed table, written only from the main thread.
constexpr int kMaxChildren = 32;
volatile sig_atomic_t g_child_pids[kMaxChildren] = {};

void remember(pid_t pid) {
    for (auto& slot : g_child_pids) {
        if (slot == 0) {
            slot = pid;
            return;
        }
    }
}

void forget(pid_t pid) {
    for (auto& slot : g_child_pids)
        if (slot == pid) slot = 0;
}

void kill_all_and_exit(int) {
    for (auto& slot : g_child_pids)
        if (slot > 0) ::kill(pid_t(slot), SIGKILL);
    _exit(130);
}

// In the child, before exec: die with the benchmark, the CPU set, the output files.
void prepare_child(const std::vector<int>& cores, const std::string& out, const std::string& err) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!cores.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cores) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    int o = ::open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (o >= 0) dup2(o, 1);
    if (e >= 0) dup2(e, 2);
    if (in >= 0) dup2(in, 0);
}

}  // namespace

bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& out_path, const std::string& err_path, const std::vector<int>& cores) {
    stop();
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_copy = env;  // putenv keeps the pointers
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        prepare_child(cores, out_path, err_path);
        for (auto& e : env_copy) putenv(e.data());
        execvp(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
    status_ = -1;
    remember(pid);
    return true;
}

bool Child::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    forget(pid_);
    pid_ = -1;
    return false;
}

int Child::wait_exit(double timeout_s) {
    const double deadline = now_s() + timeout_s;
    while (running()) {
        if (now_s() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void Child::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

void Child::stop() {
    if (!running()) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    if (wait_exit(3) >= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    forget(pid_);
    pid_ = -1;
}

void install_cleanup_handlers() {
    struct sigaction sa {};
    sa.sa_handler = kill_all_and_exit;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

bool CpuLoad::start(int threads, const std::vector<int>& cores, bool core_each) {
    stop();
    threads_ = std::max(threads, 1);
    // One single-threaded process per busy thread: a fork that spins touches no lock.
    for (int i = 0; i < threads_; ++i) {
        pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (!cores.empty()) {
                cpu_set_t set;
                CPU_ZERO(&set);
                if (core_each)
                    CPU_SET(cores[size_t(i) % cores.size()], &set);
                else
                    for (int c : cores) CPU_SET(c, &set);
                sched_setaffinity(0, sizeof set, &set);
            }
            volatile uint64_t sink = 0;
            for (uint64_t n = 0;; ++n) sink = sink + n;
        }
        pids_.push_back(pid);
        remember(pid);
    }
    return true;
}

void CpuLoad::stop() {
    for (pid_t pid : pids_) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        forget(pid);
    }
    pids_.clear();
}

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

namespace {

// utime + stime of a /proc stat file, milliseconds; -1 when it cannot be read.
double stat_cpu_ms(const std::string& path) {
    const std::string stat = read_text(path);
    const size_t close_paren = stat.rfind(')');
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

}  // namespace

double cpu_ms_of(pid_t pid) { return stat_cpu_ms("/proc/" + std::to_string(pid) + "/stat"); }

double thread_cpu_ms(pid_t pid, pid_t tid) {
    return stat_cpu_ms("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

pid_t find_thread(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (read_text(tasks + "/" + e->d_name + "/comm") == name + "\n") {
            found = pid_t(std::atoi(e->d_name));
            break;
        }
    }
    closedir(dir);
    return found;
}

bool run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& out_path, double timeout_s) {
    Child child;
    return child.start(argv, env, out_path, out_path + ".err") && child.wait_exit(timeout_s) == 0;
}

double peak_rss_mb(pid_t pid) {
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

std::string load_average() {
    std::istringstream in(read_text("/proc/loadavg"));
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

sysinfo::CpuTimes machine_time() {
    const std::string text = read_text("/proc/stat");
    return sysinfo::cpu_times(std::string_view(text).substr(0, text.find('\n')))
        .value_or(sysinfo::CpuTimes{});
}

double steal_pct(const sysinfo::CpuTimes& from, const sysinfo::CpuTimes& to) {
    if (to.total <= from.total) return 0.0;
    return 100.0 * double(to.steal - from.steal) / double(to.total - from.total);
}

std::vector<int> allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}

std::string cores_text(const std::vector<int>& cores) {
    std::string text;
    for (int c : cores) {
        if (!text.empty()) text += ',';
        text += std::to_string(c);
    }
    return text;
}

}  // namespace qv::bench
