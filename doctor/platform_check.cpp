#include "doctor/platform_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/unique_fd.h"
#include "core/unix_socket.h"
#include "platform/transport.h"
#include "platform/ws_codec.h"

namespace qv::doctor {
namespace {

using O = PlatformFinding::Outcome;

constexpr uint16_t kCloseNormal = 1000;

struct Resolved {
    addrinfo* list = nullptr;
    std::string error;
    ~Resolved() {
        if (list) ::freeaddrinfo(list);
    }
};

// One lookup's state; the resolver's helper thread writes into it until the lookup is over.
struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
};

// getaddrinfo with a deadline: a resolver that does not answer costs the deadline only.
void resolve(const std::string& host, uint16_t port, int timeout_ms, Resolved& out) {
    auto lookup = std::make_unique<Lookup>();
    lookup->host = host;
    lookup->service = std::to_string(port);
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* requests[1] = {&lookup->request};
    if (int rc = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr); rc != 0) {
        out.error = ::gai_strerror(rc);
        return;
    }
    const timespec wait{timeout_ms / 1000, long(timeout_ms % 1000) * 1'000'000};
    const gaicb* const waiting[1] = {&lookup->request};
    const int64_t deadline = monotonic_ms() + timeout_ms;
    while (::gai_error(&lookup->request) == EAI_INPROGRESS && monotonic_ms() < deadline)
        ::gai_suspend(waiting, 1, &wait);
    if (::gai_error(&lookup->request) == EAI_INPROGRESS) {
        out.error = "no answer within " + std::to_string(timeout_ms / 1000) + " s";
        // A lookup the resolver will not drop keeps its state: the report does not wait for it.
        if (::gai_cancel(&lookup->request) != EAI_CANCELED) lookup.release();
        return;
    }
    if (const int rc = ::gai_error(&lookup->request); rc != 0) {
        out.error = ::gai_strerror(rc);
        return;
    }
    out.list = lookup->request.ar_result;
}

std::string address_text(const addrinfo* ai) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where =
        ai->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    ::inet_ntop(ai->ai_family, where, text, sizeof text);
    return text;
}

// One non-blocking connect within the deadline; the errno of its failure.
int connect_within(const addrinfo* ai, int timeout_ms) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) return errno;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0) return errno;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// Interrupts the transport when the step has not finished in time.
class StepDeadline {
public:
    StepDeadline(Transport& transport, int timeout_ms)
        : thread_([this, &transport, timeout_ms] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; }))
                  transport.interrupt();
          }) {}
    ~StepDeadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

std::string websocket_key() {
    std::array<unsigned char, 16> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    char text[32] = {};
    sodium_bin2base64(text, sizeof text, nonce.data(), nonce.size(), sodium_base64_VARIANT_ORIGINAL);
    return text;
}

void say_goodbye(Transport& transport) {
    std::vector<uint8_t> frame;
    const uint8_t payload[2] = {uint8_t(kCloseNormal >> 8), uint8_t(kCloseNormal & 0xff)};
    std::array<uint8_t, 4> mask{};
    randombytes_buf(mask.data(), mask.size());
    ws::append_frame(frame, ws::kClose, payload, mask);
    transport.write_all(frame.data(), frame.size());
}

void upgrade(Transport& transport, const PlatformCheckSetup& setup, PlatformFinding& f) {
    const std::string request = ws::upgrade_request(setup.target.host, setup.token, websocket_key());
    if (!transport.write_all(request.data(), request.size())) {
        f.outcome = O::NoAnswer;
        f.detail = "the request could not be sent";
        return;
    }
    std::string answer;
    const int64_t deadline = monotonic_ms() + setup.step_timeout_ms;
    while (monotonic_ms() < deadline) {
        if (!transport.wait_readable(int(deadline - monotonic_ms()))) continue;
        char buffer[2048];
        const long n = transport.read_some(buffer, sizeof buffer);
        if (n == Transport::kWouldBlock) continue;
        if (n <= 0) break;
        answer.append(buffer, size_t(n));
        ws::UpgradeResponse response;
        const ws::Parse parse = ws::read_upgrade_response(answer, response);
        if (parse == ws::Parse::NeedMore) continue;
        if (parse == ws::Parse::Invalid) break;
        f.http_status = http_status_of(answer.substr(0, response.head_size));
        if (response.accepted) {
            f.outcome = O::Accepted;
            say_goodbye(transport);
        } else {
            f.outcome = response.token_rejected ? O::TokenRefused : O::Rejected;
        }
        return;
    }
    f.outcome = O::NoAnswer;
    if (answer.empty()) f.detail = "nothing within " + std::to_string(setup.step_timeout_ms / 1000) + " s";
}

}  // namespace

int http_status_of(const std::string& head) {
    // "HTTP/1.1 403 Forbidden"
    const size_t space = head.find(' ');
    if (head.rfind("HTTP/", 0) != 0 || space == std::string::npos) return 0;
    int status = 0;
    size_t i = space + 1;
    for (; i < head.size() && i < space + 4; ++i) {
        if (head[i] < '0' || head[i] > '9') return 0;
        status = status * 10 + (head[i] - '0');
    }
    return i == space + 4 ? status : 0;
}

PlatformFinding check_platform(const PlatformCheckSetup& setup) {
    PlatformFinding f;
    f.url = setup.url;
    if (setup.url.empty()) return f;
    f.host = setup.target.host;
    f.port = setup.target.port;
    f.tls = setup.target.tls;
    if (!setup.target.ok) {
        f.outcome = O::BadUrl;
        f.detail = setup.target.error;
        return f;
    }
    Resolved resolved;
    resolve(f.host, f.port, setup.step_timeout_ms, resolved);
    if (!resolved.list) {
        f.outcome = O::NoDns;
        f.detail = resolved.error;
        return f;
    }
    int error = 0;
    for (const addrinfo* ai = resolved.list; ai; ai = ai->ai_next) {
        f.address = address_text(ai);
        error = connect_within(ai, setup.step_timeout_ms);
        if (error == 0) break;
    }
    if (error != 0) {
        f.outcome = O::NoTcp;
        f.detail = std::strerror(error);
        return f;
    }
    // TLS the agent's own way: its transport, its verification, its words for a failure.
    Transport transport;
    bool open = false;
    {
        StepDeadline deadline(transport, setup.step_timeout_ms);
        open = transport.open(f.host, f.port, f.tls);
    }
    if (!open) {
        f.outcome = f.tls ? O::TlsFailed : O::NoTcp;
        f.detail = transport.failure().empty()
                       ? "no answer within " + std::to_string(setup.step_timeout_ms / 1000) + " s"
                       : transport.failure();
        return f;
    }
    if (unix_socket_answers(setup.panic_path)) {
        f.outcome = O::AgentRunning;
        return f;
    }
    if (setup.token.empty()) {
        f.outcome = O::NoToken;
        return f;
    }
    if (sodium_init() < 0) {
        f.outcome = O::NoAnswer;
        f.detail = "libsodium could not start";
        return f;
    }
    upgrade(transport, setup, f);
    return f;
}

}  // namespace qv::doctor
