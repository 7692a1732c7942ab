#include "capture/x11_server_probe.h"

#include <X11/X.h>
#include <X11/Xauth.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/unique_fd.h"

namespace qv {
namespace {

constexpr int kPollSliceMs = 50;
constexpr int kWaitNoticeMs = 200;
constexpr uint16_t kTcpBase = 6000;
constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";

enum class Wait { Ready, Timeout, Stopped, Failed };

// Until `fd` has `events`, the deadline passes or `stop` says so.
Wait wait_for(int fd, short events, int64_t deadline_us, const std::function<bool()>& stop) {
    for (;;) {
        if (stop && stop()) return Wait::Stopped;
        const int64_t left_us = deadline_us - monotonic_us();
        if (left_us <= 0) return Wait::Timeout;
        pollfd p{fd, events, 0};
        const int slice = int(std::min<int64_t>((left_us + 999) / 1000, kPollSliceMs));
        const int rc = ::poll(&p, 1, slice);
        if (rc < 0 && errno != EINTR) return Wait::Failed;
        if (rc > 0)
            return (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & events) ? Wait::Failed : Wait::Ready;
    }
}

// A non-blocking connect to `address`, finished within the deadline.
struct Connected {
    UniqueFd fd;
    Wait wait = Wait::Failed;
};

Connected connect_to(const sockaddr* address, socklen_t length, int64_t deadline_us,
                     const std::function<bool()>& stop) {
    Connected c;
    c.fd.reset(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!c.fd) return c;
    int rc = ::connect(c.fd.get(), address, length);
    // A local socket whose server accepts nothing more says EAGAIN, where Xlib's blocking
    // connect would wait: try again until the deadline.
    while (rc != 0 && errno == EAGAIN && address->sa_family == AF_UNIX) {
        c.wait = wait_for(-1, 0, std::min(deadline_us, monotonic_us() + kPollSliceMs * 1000), stop);
        if (c.wait == Wait::Stopped) return c;
        if (monotonic_us() >= deadline_us) {
            c.wait = Wait::Timeout;
            return c;
        }
        rc = ::connect(c.fd.get(), address, length);
    }
    if (rc == 0) {
        c.wait = Wait::Ready;
        return c;
    }
    c.wait = Wait::Failed;
    if (errno != EINPROGRESS) return c;
    c.wait = wait_for(c.fd.get(), POLLOUT, deadline_us, stop);
    int error = 0;
    socklen_t error_length = sizeof error;
    if (c.wait == Wait::Ready &&
        (::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0))
        c.wait = Wait::Failed;
    return c;
}

// The local socket: the abstract name first, then the path, as Xlib tries them.
Connected connect_local(const std::string& path, int64_t deadline_us, const std::function<bool()>& stop) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() + 1 >= sizeof a.sun_path) return {};
    std::memcpy(a.sun_path + 1, path.data(), path.size());
    Connected c = connect_to(reinterpret_cast<sockaddr*>(&a),
                             socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size()), deadline_us, stop);
    if (c.wait != Wait::Failed) return c;
    std::memset(a.sun_path, 0, sizeof a.sun_path);
    std::memcpy(a.sun_path, path.data(), path.size());
    return connect_to(reinterpret_cast<sockaddr*>(&a), sizeof a, deadline_us, stop);
}

Connected connect_tcp(const std::string& host, uint16_t port, int64_t deadline_us,
                      const std::function<bool()>& stop) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.empty() ? "localhost" : host.c_str(), service.c_str(), &hints, &found) != 0)
        return {};
    Connected c;
    for (addrinfo* a = found; a; a = a->ai_next) {
        c = connect_to(a->ai_addr, a->ai_addrlen, deadline_us, stop);
        if (c.wait != Wait::Failed) break;
    }
    ::freeaddrinfo(found);
    return c;
}

void put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = uint8_t(v & 0xff);
    out[at + 1] = uint8_t(v >> 8);
}

// The cookie Xlib would send: the authority file's MIT-MAGIC-COOKIE-1 for this host (local
// sockets) or this peer address (TCP) and display number.
std::vector<uint8_t> mit_cookie(int fd, const XServerAddress& address) {
    unsigned short family = FamilyLocal;
    std::string host_address;
    if (address.local) {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0) return {};
        host_address = name;
    } else {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
        if (peer.ss_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
            family = FamilyInternet;
            host_address.assign(reinterpret_cast<const char*>(&in), sizeof in);
        } else if (peer.ss_family == AF_INET6) {
            const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
            family = FamilyInternet6;
            host_address.assign(reinterpret_cast<const char*>(&in6), sizeof in6);
        } else {
            return {};
        }
    }
    const std::string number = std::to_string(address.display);
    char* types[] = {const_cast<char*>(kCookieName)};
    const int type_lengths[] = {int(sizeof kCookieName - 1)};
    Xauth* auth = XauGetBestAuthByAddr(family, (unsigned short)host_address.size(), host_address.data(),
                                       (unsigned short)number.size(), number.data(), 1, types, type_lengths);
    if (!auth) return {};
    std::vector<uint8_t> cookie(auth->data, auth->data + auth->data_length);
    std::memset(auth->data, 0, auth->data_length);
    XauDisposeAuth(auth);
    return cookie;
}

// Byte order, protocol 11.0, then the authorisation's name and data, each padded to 4 bytes.
std::vector<uint8_t> setup_request(const std::vector<uint8_t>& cookie) {
    const size_t name_length = cookie.empty() ? 0 : sizeof kCookieName - 1;
    auto padded = [](size_t n) { return (n + 3) & ~size_t(3); };
    std::vector<uint8_t> out(12 + padded(name_length) + padded(cookie.size()), 0);
    out[0] = 'l';  // little-endian
    put16(out, 2, 11);
    put16(out, 4, 0);
    put16(out, 6, uint16_t(name_length));
    put16(out, 8, uint16_t(cookie.size()));
    std::memcpy(out.data() + 12, kCookieName, name_length);
    if (!cookie.empty()) std::memcpy(out.data() + 12 + padded(name_length), cookie.data(), cookie.size());
    return out;
}

}  // namespace

std::optional<XServerAddress> x_server_address(const std::string& display_name) {
    std::string name = display_name;
    if (name.empty()) {
        const char* env = std::getenv("DISPLAY");
        if (!env || !*env) return std::nullopt;
        name = env;
    }
    char* host = nullptr;
    int display = 0, screen = 0;
    if (!xcb_parse_display(name.c_str(), &host, &display, &screen)) return std::nullopt;
    XServerAddress a;
    a.display = display;
    const std::string host_text = host ? host : "";
    std::free(host);
    // The protocol before a slash is dropped by xcb's parser but still picks the transport.
    std::string protocol;
    if (name[0] != '/' && name.rfind('/') != std::string::npos) protocol = name.substr(0, name.rfind('/'));
    if (!host_text.empty() && host_text[0] == '/') {
        a.socket_path = host_text;
    } else if (protocol == "unix" || host_text.empty() || host_text == "unix") {
        a.socket_path = "/tmp/.X11-unix/X" + std::to_string(display);
    } else {
        a.local = false;
        a.host = host_text;
        a.port = uint16_t(kTcpBase + display);
    }
    return a;
}

ServerAnswer probe_x_server(const XServerAddress& address, int wait_ms, const std::function<bool()>& stop) {
    const int64_t started_us = monotonic_us();
    const int64_t deadline_us = started_us + int64_t(wait_ms) * 1000;
    Connected c = address.local ? connect_local(address.socket_path, deadline_us, stop)
                                : connect_tcp(address.host, address.port, deadline_us, stop);
    if (c.wait == Wait::Stopped) return ServerAnswer::Stopped;
    if (c.wait == Wait::Timeout) return ServerAnswer::Silent;
    if (c.wait != Wait::Ready) return ServerAnswer::Unreachable;

    std::vector<uint8_t> cookie = mit_cookie(c.fd.get(), address);
    std::vector<uint8_t> request = setup_request(cookie);
    const ssize_t sent = ::send(c.fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::fill(cookie.begin(), cookie.end(), 0);
    std::fill(request.begin(), request.end(), 0);
    // Some 50 bytes into an empty socket buffer: all or nothing.
    if (sent != ssize_t(request.size())) return ServerAnswer::Unreachable;

    bool noticed = false;
    for (;;) {
        const int64_t notice_us = started_us + int64_t(kWaitNoticeMs) * 1000;
        const Wait w =
            wait_for(c.fd.get(), POLLIN, noticed ? deadline_us : std::min(deadline_us, notice_us), stop);
        if (w == Wait::Stopped) return ServerAnswer::Stopped;
        if (w == Wait::Failed) return ServerAnswer::Unreachable;
        if (w == Wait::Timeout) {
            if (noticed || monotonic_us() >= deadline_us) return ServerAnswer::Silent;
            noticed = true;
            QV_LOG_INFO(
                "X11Capture: the X server of display %d has not answered for %d ms — waiting up to %d ms",
                address.display, kWaitNoticeMs, wait_ms);
            continue;
        }
        uint8_t first = 0;
        const ssize_t n = ::recv(c.fd.get(), &first, 1, 0);
        if (n == 1) return ServerAnswer::Answered;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return ServerAnswer::Unreachable;
    }
}

ConnectionWatch::ConnectionWatch(int fd, int wait_ms, std::function<bool()> stop) {
    const int64_t deadline_us = monotonic_us() + int64_t(wait_ms) * 1000;
    thread_ = std::jthread([this, fd, deadline_us, stop = std::move(stop)](std::stop_token done) {
        std::mutex m;
        std::condition_variable_any wake;
        std::unique_lock lock(m);
        while (!done.stop_requested()) {
            Cut why = Cut::Kept;
            if (stop && stop())
                why = Cut::Stopped;
            else if (monotonic_us() >= deadline_us)
                why = Cut::Silent;
            if (why != Cut::Kept) {
                cut_.store(why);
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            wake.wait_for(lock, done, std::chrono::milliseconds(kPollSliceMs), [] { return false; });
        }
    });
}

ConnectionWatch::~ConnectionWatch() {
    thread_.request_stop();
    thread_.join();
}

}  // namespace qv
