#include "tests/support/test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

namespace qv::test {

TempDir::TempDir() {
    char tmpl[] = "/tmp/qvtestXXXXXX";
    path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exited_(other.exited_), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        exited_ = other.exited_;
        status_ = other.status_;
    }
    return *this;
}

namespace {

// The inherited environment with `overrides` ("NAME=value") replacing entries of the same name.
std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& o : overrides) {
        const std::string name = o.substr(0, o.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        env.push_back(o);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& stdout_path, const std::string& stderr_path) {
    if (argv.empty()) return false;
    stop();
    // Everything the child needs is made here: after fork only async-signal-safe calls follow.
    std::vector<std::string> args_text = argv;
    std::vector<std::string> env_text = merged_environment(env);
    std::vector<char*> args = pointers(args_text);
    std::vector<char*> envp = pointers(env_text);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setpgid(0, 0);
        // Dies with the thread that started it, even when the test is killed outright; a parent
        // that died before this line is caught by the check after it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        auto redirect = [](const std::string& path, int target) {
            int fd = path.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                  : open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) dup2(fd, target);
        };
        redirect(stdout_path, STDOUT_FILENO);
        redirect(stderr_path, STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so a signal to the group cannot race the child's own call
    pid_ = pid;
    exited_ = false;
    status_ = -1;
    return true;
}

bool ChildProcess::poll_exit() {
    if (pid_ < 0 || exited_) return exited_;
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
        return false;
    exited_ = true;
    status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return true;
}

bool ChildProcess::running() { return pid_ >= 0 && !poll_exit(); }

int ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (poll_exit()) return status_;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ < 0) return;
    // The child is not reaped before the group is signalled, so its pid cannot have been reused.
    if (!poll_exit()) {
        kill(-pid_, SIGTERM);
        wait_exit(grace);
    }
    kill(-pid_, SIGKILL);  // whatever is left: the child itself after the grace, or helpers it started
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool program_exists(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string own_program_name() {
    std::string comm = read_file("/proc/self/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

namespace {
bool port_free(int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return false;
    int one = 1;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

uint16_t ephemeral_port(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}
}  // namespace

std::string take_udp_port(uint16_t port) {
    struct Way {
        const char* name;
        int option;
        uint32_t address;
    };
    const Way kWays[] = {
        {"SO_REUSEADDR on 127.0.0.1", SO_REUSEADDR, INADDR_LOOPBACK},
        {"SO_REUSEADDR on 0.0.0.0", SO_REUSEADDR, INADDR_ANY},
        {"SO_REUSEPORT on 127.0.0.1", SO_REUSEPORT, INADDR_LOOPBACK},
    };
    for (const Way& w : kWays) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, w.option, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(w.address);
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (bound) return w.name;
    }
    return "";
}

uint16_t free_tcp_port() { return ephemeral_port(SOCK_STREAM); }

RefusingPort::RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { release(); }

void RefusingPort::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}
uint16_t free_udp_port() { return ephemeral_port(SOCK_DGRAM); }

uint16_t free_port_range(int count) {
    // Random bases below the ephemeral range so parallel tests rarely collide.
    static std::mt19937 rng(std::random_device{}() ^ uint32_t(getpid()));
    std::uniform_int_distribution<int> dist(20000, 30000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t base = uint16_t(dist(rng));
        bool all = true;
        for (int i = 0; i < count && all; ++i)
            all = port_free(SOCK_STREAM, uint16_t(base + i)) && port_free(SOCK_DGRAM, uint16_t(base + i));
        if (all) return base;
    }
    return 0;
}

namespace {
// Aligned blocks, so two leases never overlap; above free_port_range's bases and below the
// kernel's ephemeral ports (32768 and up), which free_tcp_port/free_udp_port hand out.
constexpr int kLeaseFirst = 30016;
constexpr int kLeaseBlock = 16;
constexpr int kLeaseBlocks = 171;  // 30016 .. 32751
}  // namespace

std::string port_lease_dir() {
    const char* forced = std::getenv("QV_TEST_LEASE_DIR");
    // Lock files belong in /run/lock, which outlives no boot and keeps /tmp clean of test runs.
    const bool run_lock = ::access("/run/lock", W_OK | X_OK) == 0;
    const std::string shared = forced && *forced ? forced
                               : run_lock        ? "/run/lock/qv-test-port-leases"
                                                 : "/tmp/qv-test-port-leases";
    // One directory for every user, so that runs of different users never share a block; it is
    // sticky and open to all (the umask narrows mkdir, hence the chmod by its owner).
    struct stat st {};
    if (::mkdir(shared.c_str(), 01777) == 0 || errno == EEXIST) {
        if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (st.st_uid == geteuid() && (st.st_mode & 07777) != 01777) ::chmod(shared.c_str(), 01777);
            if (::access(shared.c_str(), W_OK | X_OK) == 0) return shared;
        }
    }
    // Left closed by an older run of another user: lease from a directory of our own instead.
    const std::string own = shared + "-" + std::to_string(geteuid());
    ::mkdir(own.c_str(), 0700);
    return own;
}

PortLease::PortLease(int count) {
    if (count <= 0 || count > kLeaseBlock) return;
    const std::string dir = port_lease_dir();
    static std::mt19937 rng(std::random_device{}() ^ uint32_t(getpid()));
    std::uniform_int_distribution<int> dist(0, kLeaseBlocks - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int block = dist(rng);
        uint16_t base = uint16_t(kLeaseFirst + block * kLeaseBlock);
        std::string path = dir + "/" + std::to_string(base);
        // Read-only is enough for flock, and works on a file another user left behind.
        int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) continue;
        // The lock goes with the descriptor, so a crashed holder frees its block.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // A holder removes its file when it lets go: a lock on a file no longer at the path
        // guards nothing, since the next one creates a new file there.
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        bool all = true;
        for (int i = 0; i < count && all; ++i)
            all = port_free(SOCK_STREAM, uint16_t(base + i)) && port_free(SOCK_DGRAM, uint16_t(base + i));
        if (!all) {
            ::unlink(path.c_str());  // ours while locked: no file is left behind for it
            ::close(fd);
            continue;
        }
        base_ = base;
        lock_fd_ = fd;
        path_ = path;
        return;
    }
}

PortLease::~PortLease() {
    if (lock_fd_ < 0) return;
    // Unlinked while still locked, so nobody takes the block through this file in between;
    // another user's file in the sticky directory stays (and is reused).
    ::unlink(path_.c_str());
    ::close(lock_fd_);
}

std::string binary_dir() {
    const char* d = std::getenv("QV_BINARY_DIR");
    return d ? d : ".";
}

std::string source_dir() {
    const char* d = std::getenv("QV_SOURCE_DIR");
    return d ? d : ".";
}

}  // namespace qv::test
