#pragma once
// The owner's local panic stop: SIGUSR1, or "stop" written to a private Unix socket.
// Both only raise panic_flag; the running session ends with "merchant_panic".
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/unique_fd.h"

namespace qv {

// SIGUSR1 handler: sets panic_flag and nothing else.
void on_sigusr1(int);

// Where the socket goes. Without a runtime directory it goes into a directory of this user in
// /tmp, which must be private (mode 0700, ours, not a symlink) before it is used: in /tmp itself
// another user could bind the predictable name first and swallow the owner's "stop".
struct PanicSocketPlace {
    std::string path;
    std::string private_dir;  // empty when the directory needs no check
};
// $XDG_RUNTIME_DIR/quovia-agent-panic.sock when that is set and non-empty, else
// <tmp_dir>/quovia-agent-<uid>/panic.sock in the private directory <tmp_dir>/quovia-agent-<uid>.
// `xdg_runtime_dir` may be null.
PanicSocketPlace panic_socket_place(const char* xdg_runtime_dir, uid_t uid,
                                    const std::string& tmp_dir = "/tmp");
PanicSocketPlace default_panic_socket_place();  // from the environment and the real uid

// Binds `fd` to `path` with a umask of 0177 around the bind, so the socket file is created
// 0600 and no other local user can connect even before a chmod. The process umask is
// restored afterwards. False with errno set when bind fails.
bool bind_private_unix_socket(int fd, const std::string& path);

// The listener's verdict on the bytes of its one read (at most 63 of them): the word "stop"
// before the first zero byte, case-sensitive.
bool panic_request_says_stop(const char* data, size_t length);

class PanicListener {
public:
    // Longest path an AF_UNIX address holds (plus its terminating zero).
    static constexpr size_t kMaxPathLength = 107;
    // How long one accepted connection may take to say something.
    static constexpr int kClientReadTimeoutMs = 100;

    PanicListener() = default;
    ~PanicListener() { stop(); }
    PanicListener(const PanicListener&) = delete;
    PanicListener& operator=(const PanicListener&) = delete;

    // Creates the private directory when one is named (and refuses one that is not private),
    // binds and listens (socket mode 0600 from the first moment), then starts the thread. A
    // socket at the path that answers belongs to another agent and is left alone.
    // False after a WARN line when the socket cannot be set up; SIGUSR1 still works then.
    bool start(const PanicSocketPlace& place = default_panic_socket_place());
    bool start(const std::string& path) { return start(PanicSocketPlace{path, {}}); }
    // Joins the thread, closes the socket and removes its file (when it still is the one made
    // by start). Safe to call twice.
    void stop();

    bool listening() const { return socket_.valid(); }
    const std::string& path() const { return path_; }

private:
    void run();
    void serve_one();

    std::string path_;
    dev_t bound_device_ = 0;  // the socket file we made, so stop() removes only that one
    ino_t bound_inode_ = 0;
    UniqueFd socket_;
    std::atomic<bool> stop_requested_{false};
    std::thread thread_;
};

// The listener main starts at start-up and stops when it returns.
bool start_panic_listener(PanicListener& listener);

}  // namespace qv
