#pragma once
// Child processes of the session benchmark: started with an optional CPU set, stopped by their
// pid, and all of them killed when the benchmark ends in any way (also on SIGINT/SIGTERM; a
// child of a benchmark killed outright gets SIGKILL from the kernel).
#include <sys/types.h>

#include <string>
#include <vector>

#include "sysinfo/system_info.h"

namespace qv::bench {

class Child {
public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // argv[0] is looked up in PATH. `env` entries ("NAME=value") are added. stdout and stderr
    // go to the files (created 0600), or /dev/null when empty. `cores` empty: any core.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& out_path, const std::string& err_path, const std::vector<int>& cores = {});
    pid_t pid() const { return pid_; }
    bool running();
    // Exit status (128 + signal when killed), -1 when it did not end in time.
    int wait_exit(double timeout_s);
    void signal(int sig);
    // SIGTERM, a moment, then SIGKILL; reaped.
    void stop();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Kills every running child (SIGKILL) and exits with 130 on SIGINT/SIGTERM.
void install_cleanup_handlers();

// Busy threads beside the agent, as a game would be: `threads` spinning processes.
class CpuLoad {
public:
    ~CpuLoad() { stop(); }
    // `cores` not empty: spinner i runs on cores[i % size] only, or, with `core_each` false, each
    // spinner anywhere among `cores` (the scheduler places them).
    bool start(int threads, const std::vector<int>& cores = {}, bool core_each = true);
    void stop();
    int threads() const { return threads_; }

private:
    std::vector<pid_t> pids_;
    int threads_ = 0;
};

double now_s();
// User + system CPU time of a process (all threads), milliseconds; -1 when it is gone.
double cpu_ms_of(pid_t pid);
// The same for one thread of a process.
double thread_cpu_ms(pid_t pid, pid_t tid);
// The first thread of `pid` named `name` (as pthread_setname_np set it), -1 when none is.
pid_t find_thread(pid_t pid, const std::string& name);
// Runs a short command to its end (stdout to the file, stderr beside it with ".err"): true
// when it exits with 0 within `timeout_s`.
bool run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& out_path, double timeout_s);
// VmHWM of a process in MB, -1 when unknown.
double peak_rss_mb(pid_t pid);
std::string read_text(const std::string& path);
// "1.23 4.56 7.89": the load averages.
std::string load_average();
// The machine's CPU time counters now (zeros when /proc/stat cannot be read).
sysinfo::CpuTimes machine_time();
// The share of the machine's CPU time the hypervisor took between two readings, in percent.
double steal_pct(const sysinfo::CpuTimes& from, const sysinfo::CpuTimes& to);
// The cores this process may use, in order.
std::vector<int> allowed_cores();
std::string cores_text(const std::vector<int>& cores);

}  // namespace qv::bench
