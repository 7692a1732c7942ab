// The panic socket's one read: the input goes to a real listener on a private socket in one
// write; panic_flag must be raised exactly when "stop" stands before the first zero byte of
// the first 63 bytes (the read's limit), and the pure verdict must say the same. libFuzzer's
// SIGALRM also lands on the listener's thread now and then, as a terminal's SIGWINCH would.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/panic_listener.h"
#include "core/process_flags.h"
#include "core/unique_fd.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace qv;

constexpr size_t kReadLimit = 63;

struct PrivateListener {
    std::string dir;
    PanicListener listener;
    PrivateListener() {
        char tmpl[] = "/tmp/qvfuzzpanicXXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        dir = tmpl;
        if (!listener.start(dir + "/p.sock")) std::abort();
    }
    ~PrivateListener() {
        listener.stop();
        ::rmdir(dir.c_str());
    }
};

PrivateListener* g_listener = nullptr;

bool expected_stop(std::string_view bytes) {
    bytes = bytes.substr(0, std::min(bytes.size(), kReadLimit));
    bytes = bytes.substr(0, bytes.find('\0'));
    return bytes.find("stop") != std::string_view::npos;
}

// One connection: the bytes in one write, then wait until the listener has closed its end.
void send_to_listener(const uint8_t* data, size_t size) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g_listener->listener.path().c_str());
    QV_FUZZ_CHECK(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    if (size > 0) QV_FUZZ_CHECK(::send(fd.get(), data, size, MSG_NOSIGNAL) == ssize_t(size));
    ::shutdown(fd.get(), SHUT_WR);
    pollfd p{fd.get(), POLLIN, 0};
    char c;
    int ready = 0;
    do {  // libFuzzer's SIGALRM (its -timeout watch) interrupts poll now and then
        ready = ::poll(&p, 1, 30000);
    } while (ready < 0 && errno == EINTR);
    // A closed end reads 0; unread bytes left behind make it a reset (-1).
    QV_FUZZ_CHECK(ready == 1 && ::recv(fd.get(), &c, 1, 0) <= 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    static PrivateListener listener;
    g_listener = &listener;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A unix stream socket's buffer takes far more in one write; the rest is never read anyway.
    size = std::min<size_t>(size, 4096);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool stop = expected_stop(bytes);
    QV_FUZZ_CHECK(panic_request_says_stop(bytes.data(), bytes.size()) == stop);
    panic_flag.store(false);
    send_to_listener(data, size);
    // The listener gives a connection 100 ms to speak: a stalled sender on a loaded machine can
    // miss that, so a missed stop is tried again. A stop raised for a harmless message never is.
    for (int retry = 0; retry < 3 && stop && !panic_flag.load(); ++retry) send_to_listener(data, size);
    QV_FUZZ_CHECK(panic_flag.load() == stop);
    return 0;
}
