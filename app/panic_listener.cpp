#include "app/panic_listener.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"
#include "core/private_path.h"
#include "core/process_flags.h"
#include "core/unix_socket.h"

namespace qv {
namespace {

constexpr int kPollSliceMs = 200;
constexpr size_t kReadLimit = 63;

}  // namespace

void on_sigusr1(int) { panic_flag.exchange(true); }

PanicSocketPlace panic_socket_place(const char* xdg_runtime_dir, uid_t uid, const std::string& tmp_dir) {
    if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] != '\0') {
        return {std::string(xdg_runtime_dir) + "/quovia-agent-panic.sock", {}};
    }
    const std::string dir = tmp_dir + "/quovia-agent-" + std::to_string(uid);
    return {dir + "/panic.sock", dir};
}

bool bind_private_unix_socket(int fd, const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const mode_t old_mask = ::umask(0177);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int saved = errno;
    ::umask(old_mask);
    errno = saved;
    return rc == 0;
}

bool panic_request_says_stop(const char* data, size_t length) {
    std::string_view text(data, length < kReadLimit ? length : kReadLimit);
    // Read as a zero-terminated string, as the text of a zeroed buffer would be.
    text = text.substr(0, text.find('\0'));
    return text.find("stop") != std::string_view::npos;
}

PanicSocketPlace default_panic_socket_place() {
    return panic_socket_place(getenv("XDG_RUNTIME_DIR"), getuid());
}

bool PanicListener::start(const PanicSocketPlace& place) {
    if (thread_.joinable()) return true;
    const std::string& path = place.path;
    if (!place.private_dir.empty() && !make_private_dir(place.private_dir)) {
        QV_LOG_WARN("Panic: cannot listen on %s (%s) — SIGUSR1 still works", path.c_str(),
                    "its directory is not private to this user");
        return false;
    }
    // A cut path would bind somewhere else and be left behind at exit: refuse it instead.
    if (path.size() > kMaxPathLength) {
        QV_LOG_WARN("Panic: cannot listen on %s (%s) — SIGUSR1 still works", path.c_str(), "path too long");
        return false;
    }
    // Another agent's live channel stays its own: replacing it would take its owner's stop.
    if (unix_socket_answers(path)) {
        QV_LOG_WARN("Panic: cannot listen on %s (%s) — SIGUSR1 still works", path.c_str(),
                    "another agent answers there");
        return false;
    }
    ::unlink(path.c_str());  // a socket left by an earlier run
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        QV_LOG_WARN("Panic: cannot create socket (%s) — SIGUSR1 still works", strerror(errno));
        return false;
    }
    const bool bound = bind_private_unix_socket(fd.get(), path);
    if (!bound || ::listen(fd.get(), 4) < 0) {
        QV_LOG_WARN("Panic: cannot listen on %s (%s) — SIGUSR1 still works", path.c_str(), strerror(errno));
        if (bound) ::unlink(path.c_str());
        return false;
    }
    ::chmod(path.c_str(), 0600);  // kept: the file was already created 0600
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        bound_device_ = st.st_dev;
        bound_inode_ = st.st_ino;
    }
    path_ = path;
    socket_ = std::move(fd);
    QV_LOG_INFO("Panic: local stop channel at %s (echo stop | socat - UNIX-CONNECT:%s) or kill -USR1 %d",
                path_.c_str(), path_.c_str(), int(getpid()));
    stop_requested_.store(false);
    thread_ = std::thread([this] { run(); });
    return true;
}

void PanicListener::stop() {
    stop_requested_.store(true);
    if (thread_.joinable()) thread_.join();
    if (socket_) {
        socket_.reset();
        // Only our own file: one put there since (by hand, by another agent) is not ours to take.
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0 && st.st_dev == bound_device_ && st.st_ino == bound_inode_)
            ::unlink(path_.c_str());
    }
}

void PanicListener::run() {
    while (!stop_requested_.load()) {
        pollfd pfd{socket_.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, kPollSliceMs);
        if (ready > 0) serve_one();
    }
}

void PanicListener::serve_one() {
    UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) return;
    // One bounded read: a client that connects and says nothing costs at most the timeout. A
    // handled signal cuts poll short; the client keeps the rest of its time.
    pollfd pfd{client.get(), POLLIN, 0};
    const int64_t deadline_ms = monotonic_ms() + kClientReadTimeoutMs;
    int ready = 0;
    do {
        ready = ::poll(&pfd, 1, int(std::max<int64_t>(deadline_ms - monotonic_ms(), 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return;
    char buffer[kReadLimit] = {};
    const ssize_t n = ::recv(client.get(), buffer, kReadLimit, 0);
    if (n >= 1 && panic_request_says_stop(buffer, size_t(n))) {
        QV_LOG_ERROR("PANIC: local stop requested — ending the session now");
        panic_flag.exchange(true);
    }
}

bool start_panic_listener(PanicListener& listener) { return listener.start(); }

}  // namespace qv
