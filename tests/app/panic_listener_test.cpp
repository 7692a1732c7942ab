#include "app/panic_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "core/process_flags.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// panic_flag is never cleared by the agent; tests reset it to see each trigger on its own.
struct FlagReset {
    FlagReset() { panic_flag.store(false); }
    ~FlagReset() { panic_flag.store(false); }
};

UniqueFd connect_to(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return UniqueFd();
    return fd;
}

// Sends `message` (one write) and waits until the listener has closed the connection
// (a reset counts: closing with unread bytes resets).
bool send_message(const std::string& path, const std::string& message) {
    UniqueFd fd = connect_to(path);
    if (!fd) return false;
    if (!message.empty() && ::write(fd.get(), message.data(), message.size()) != ssize_t(message.size()))
        return false;
    char c;
    pollfd pfd{fd.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 3000) == 1 && ::read(fd.get(), &c, 1) <= 0;
}

TEST(PanicSocketPath, Rules) {
    struct Case {
        const char* runtime_dir;
        uid_t uid;
        const char* path;
        const char* private_dir;
    };
    const Case kCases[] = {
        {"/run/user/1000", 1000, "/run/user/1000/quovia-agent-panic.sock", ""},
        {"", 1000, "/tmp/quovia-agent-1000/panic.sock", "/tmp/quovia-agent-1000"},
        {nullptr, 1000, "/tmp/quovia-agent-1000/panic.sock", "/tmp/quovia-agent-1000"},
        {nullptr, 0, "/tmp/quovia-agent-0/panic.sock", "/tmp/quovia-agent-0"},
    };
    for (const Case& c : kCases) {
        const PanicSocketPlace place = panic_socket_place(c.runtime_dir, c.uid);
        EXPECT_EQ(place.path, c.path) << (c.runtime_dir ? c.runtime_dir : "(unset)");
        EXPECT_EQ(place.private_dir, c.private_dir) << (c.runtime_dir ? c.runtime_dir : "(unset)");
    }
}

// Without a runtime directory the socket lives in a directory of the owner's in /tmp. Another
// user who got there first (or pointed it elsewhere) must not receive the owner's "stop".
TEST(PanicListener, TheTmpFallbackDirectoryMustBePrivate) {
    FlagReset reset;
    test::TempDir tmp;
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> prepare;  // arranges the directory; false: skip
        bool listens;
    };
    const std::string elsewhere = tmp.file("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    const Case kCases[] = {
        {"missing: created private", [](const std::string&) { return true; }, true},
        {"already ours and private", [](const std::string& d) { return ::mkdir(d.c_str(), 0700) == 0; },
         true},
        {"open to everyone",
         [](const std::string& d) { return ::mkdir(d.c_str(), 0700) == 0 && ::chmod(d.c_str(), 01777) == 0; },
         false},
        {"a symlink to a private directory",
         [&](const std::string& d) { return ::symlink(elsewhere.c_str(), d.c_str()) == 0; }, false},
        {"another user's",
         [](const std::string& d) {
             return ::geteuid() == 0 && ::mkdir(d.c_str(), 0700) == 0 &&
                    ::chown(d.c_str(), 65534, 65534) == 0;
         },
         false},
    };
    uid_t uid = 5000;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const PanicSocketPlace place = panic_socket_place(nullptr, ++uid, tmp.path());
        if (!c.prepare(place.private_dir)) {
            std::cout << "skipped '" << c.name << "': cannot arrange it here (needs root)\n";
            continue;
        }
        test::LogCapture log(LogLevel::Info);
        PanicListener listener;
        EXPECT_EQ(listener.start(place), c.listens);
        if (c.listens) {
            struct stat st {};
            ASSERT_EQ(::lstat(place.private_dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            panic_flag.store(false);
            ASSERT_TRUE(send_message(place.path, "stop"));
            EXPECT_TRUE(panic_flag.load());
        } else {
            EXPECT_TRUE(log.contains("[WARN ] Panic: cannot listen on " + place.path +
                                     " (its directory is not private to this user) — SIGUSR1 still works"))
                << log.text();
            EXPECT_NE(::access(place.path.c_str(), F_OK), 0) << "a socket was made there";
            EXPECT_NE(::access((elsewhere + "/panic.sock").c_str(), F_OK), 0) << "the symlink was followed";
        }
    }
}

TEST(PanicListener, MessagesThatStopAndThatDoNot) {
    FlagReset reset;
    test::TempDir dir;
    PanicListener listener;
    ASSERT_TRUE(listener.start(dir.file("p.sock")));
    struct Case {
        std::string message;
        bool panics;
    };
    const Case kCases[] = {
        {"STOP\n", false},  // case-sensitive
        {"st", false},
        {"", false},
        {std::string(60, 'x') + "stop", false},  // "stop" ends at byte 64: past the one 63-byte read
        {std::string(59, 'x') + "stop", true},   // ends at byte 63
        {"please stop now\n", true},
        {"stop", true},
    };
    for (const Case& c : kCases) {
        panic_flag.store(false);
        ASSERT_TRUE(send_message(listener.path(), c.message)) << c.message;
        EXPECT_EQ(panic_flag.load(), c.panics) << "message: " << c.message;
    }
}

TEST(PanicRequest, StopBeforeTheFirstZeroByteWithinOneRead) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        bool stops;
    };
    const Case kCases[] = {
        {"stop\0trailing"s, true},
        {"\0stop"s, false},  // what a zero-terminated read sees is empty
        {"sto\0p"s, false},
        {std::string(59, 'x') + "stop", true},
        {std::string(60, 'x') + "stop", false},   // past the 63 bytes of the one read
        {std::string(200, 'x') + "stop", false},  // a longer message is not searched further
        {"Stop", false},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(panic_request_says_stop(c.bytes.data(), c.bytes.size()), c.stops)
            << c.bytes.size() << " bytes";
}

TEST(PanicListener, SocketIsPrivateFromBirthAndRemovedAtStop) {
    FlagReset reset;
    test::TempDir dir;
    const std::string path = dir.file("p.sock");
    // A stale file at the path is replaced.
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const mode_t outer = ::umask(022);
    test::LogCapture log(LogLevel::Info);
    PanicListener listener;
    ASSERT_TRUE(listener.start(path));
    // The umask around bind is restored afterwards, so nothing else in the process changes.
    EXPECT_EQ(::umask(outer), 022u);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.contains("Panic: local stop channel at " + path + " (echo stop | socat - UNIX-CONNECT:" +
                             path + ") or kill -USR1 " + std::to_string(getpid())));
    ASSERT_TRUE(send_message(path, "stop\n"));
    EXPECT_TRUE(panic_flag.load());
    EXPECT_EQ(log.count("PANIC: local stop requested — ending the session now"), 1);
    listener.stop();
    listener.stop();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(PanicListener, SocketFileIsBornPrivate) {
    // Checked straight after bind, before any chmod: with a process umask of 0 a plain bind
    // creates the file 0777, and another local user could connect until the chmod.
    test::TempDir dir;
    const std::string path = dir.file("p.sock");
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    const mode_t outer = ::umask(0);
    const bool bound = bind_private_unix_socket(fd.get(), path);
    EXPECT_EQ(::umask(outer), 0u) << "the umask around bind is restored";
    ASSERT_TRUE(bound) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PanicListener, SilentClientDelaysNeitherOthersNorStop) {
    FlagReset reset;
    test::TempDir dir;
    PanicListener listener;
    ASSERT_TRUE(listener.start(dir.file("p.sock")));
    UniqueFd silent = connect_to(listener.path());  // connects, never writes, never closes
    ASSERT_TRUE(silent.valid());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_message(listener.path(), "stop"));
    EXPECT_TRUE(panic_flag.load());
    UniqueFd silent2 = connect_to(listener.path());
    ASSERT_TRUE(silent2.valid());
    std::this_thread::sleep_for(20ms);  // let the listener pick it up
    listener.stop();
    // Loose bound: one client timeout plus a poll slice each, far below "stalled forever".
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(PanicListener, SignalsWhileAClientIsAwaitedDoNotDropItsStop) {
    // A handled signal (a terminal resize, say) cuts the listener's wait for a client's bytes
    // short; the client still has its whole read time.
    FlagReset reset;
    struct sigaction quiet {
    }, old{};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &quiet, &old), 0);
    test::TempDir dir;
    PanicListener listener;
    ASSERT_TRUE(listener.start(dir.file("p.sock")));
    // From here on only the listener's thread takes SIGUSR2: this thread and the signaller block it.
    sigset_t usr2, before;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &before), 0);
    std::atomic<bool> signalling{true};
    std::thread signaller([&] {
        while (signalling.load()) {
            ::kill(::getpid(), SIGUSR2);
            std::this_thread::sleep_for(1ms);
        }
    });
    UniqueFd client = connect_to(listener.path());
    ASSERT_TRUE(client.valid());
    std::this_thread::sleep_for(40ms);  // well inside the listener's 100 ms, under a hail of signals
    const bool sent = ::send(client.get(), "stop", 4, MSG_NOSIGNAL) == 4;
    pollfd p{client.get(), POLLIN, 0};
    ::poll(&p, 1, 3000);
    signalling.store(false);
    signaller.join();
    listener.stop();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(panic_flag.load());
}

TEST(PanicListener, UnusablePathsLeaveOnlyTheSignal) {
    test::LogCapture log(LogLevel::Info);
    test::TempDir dir;
    const std::string long_path = dir.path() + "/" + std::string(120, 'a') + ".sock";
    PanicListener a;
    EXPECT_FALSE(a.start(long_path));
    EXPECT_TRUE(
        log.contains("Panic: cannot listen on " + long_path + " (path too long) — SIGUSR1 still works"));
    const std::string missing = dir.file("no/such/dir/p.sock");
    PanicListener b;
    EXPECT_FALSE(b.start(missing));
    EXPECT_TRUE(log.contains("Panic: cannot listen on " + missing +
                             " (No such file or directory) — SIGUSR1 still works"));
    b.stop();
}

TEST(PanicSignal, Sigusr1SetsTheFlag) {
    FlagReset reset;
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_sigusr1;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_TRUE(panic_flag.load());
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace qv
