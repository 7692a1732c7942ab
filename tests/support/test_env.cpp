#include "tests/support/test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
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

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& stdout_path, const std::string& stderr_path) {
    if (argv.empty()) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        for (const auto& e : env) putenv(strdup(e.c_str()));
        auto redirect = [](const std::string& path, int target) {
            int fd = path.empty() ? open("/dev/null", O_WRONLY)
                                  : open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) dup2(fd, target);
        };
        redirect(stdout_path, STDOUT_FILENO);
        redirect(stderr_path, STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        setpgid(0, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
    status_ = -1;
    return true;
}

bool ChildProcess::running() {
    if (pid_ < 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
}

int ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

void ChildProcess::stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::milliseconds(2000)) == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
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

PortLease::PortLease(int count) {
    if (count <= 0 || count > kLeaseBlock) return;
    const std::string dir = "/tmp/qv-test-port-leases";
    ::mkdir(dir.c_str(), 01777);
    static std::mt19937 rng(std::random_device{}() ^ uint32_t(getpid()));
    std::uniform_int_distribution<int> dist(0, kLeaseBlocks - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int block = dist(rng);
        uint16_t base = uint16_t(kLeaseFirst + block * kLeaseBlock);
        std::string path = dir + "/" + std::to_string(base);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // The lock goes with the descriptor, so a crashed holder frees its block.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        bool all = true;
        for (int i = 0; i < count && all; ++i)
            all = port_free(SOCK_STREAM, uint16_t(base + i)) && port_free(SOCK_DGRAM, uint16_t(base + i));
        if (!all) {
            ::close(fd);
            continue;
        }
        base_ = base;
        lock_fd_ = fd;
        return;
    }
}

PortLease::~PortLease() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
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
