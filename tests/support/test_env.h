#pragma once
// Small helpers for tests that start real peers: temp dirs, child processes, ports.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qv::test {

// A private directory removed (recursively) on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child process started with execvp in a process group of its own. It dies with the test:
// the kernel sends it SIGTERM when the thread that started it ends (so start it from a thread
// that outlives it, such as the test's own), and stop() or the destructor ends the whole group
// (SIGTERM, then SIGKILL after a grace), so helpers it started itself go too.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // `env` entries ("NAME=value") replace or extend the inherited environment.
    // stdout/stderr go to the given files when non-empty (appending), else /dev/null.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& stdout_path = "", const std::string& stderr_path = "");
    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to `timeout` for the child to exit; returns its exit status (or 128+signal), -1 on timeout.
    int wait_exit(std::chrono::milliseconds timeout);
    void signal(int sig);  // to the child alone
    // Ends the group: SIGTERM, up to `grace` for the child to exit, then SIGKILL.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

private:
    // Notes an exit without reaping: the child's pid, and so its group, stay ours until stop().
    bool poll_exit();

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

// How much slower a sanitizer makes the code it instruments. Only the allowance a test makes for
// its own scheduling (never a deadline the agent promises) is multiplied by it: one factor, here.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif
constexpr std::chrono::milliseconds scheduling_slack(std::chrono::milliseconds base) {
    return base * kSanitizerSlowdown;
}

bool program_exists(const std::string& name);
std::string read_file(const std::string& path);
// This process's name as /proc shows it to whoever holds its sockets.
std::string own_program_name();
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));
// A loopback port that was free a moment ago (bound and released).
uint16_t free_tcp_port();
uint16_t free_udp_port();
// A base port such that base+0..base+count-1 are all free for both TCP and UDP right now.
uint16_t free_port_range(int count);

// Tries to bind UDP `port` the ways another local user would to share it with its holder
// (SO_REUSEADDR on 127.0.0.1 and on the wildcard, SO_REUSEPORT). Empty when every try failed,
// else the way that worked.
std::string take_udp_port(uint16_t port);

// A loopback TCP port held bound but not listening: connections to it are refused, and no other
// process can take the port while this lives (a port merely found free can be handed out again).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }
    // Lets the port go, so that a server started now can bind it.
    void release();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A block of ports that no other PortLease holder (in any test process) gets while this one
// lives, for peers that bind their ports late (an agent binds its UDP ports only per session).
// The ports were free for TCP and UDP when leased. base() is 0 when no block could be had.
class PortLease {
public:
    explicit PortLease(int count);
    ~PortLease();
    PortLease(const PortLease&) = delete;
    PortLease& operator=(const PortLease&) = delete;
    uint16_t base() const { return base_; }

private:
    uint16_t base_ = 0;
    int lock_fd_ = -1;
    std::string path_;
};
// The directory PortLease keeps its lock files in (QV_TEST_LEASE_DIR overrides the shared one).
std::string port_lease_dir();
// Directory of the build tree (QV_BINARY_DIR set by CTest) and of the sources.
std::string binary_dir();
std::string source_dir();

}  // namespace qv::test
