#include "doctor/platform_check.h"

#include <netdb.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/child_process.h"
#include "core/clock.h"
#include "core/sigpipe_block.h"
#include "core/unique_fd.h"
#include "core/unix_socket.h"
#include "doctor/bounded_command.h"
#include "platform/transport.h"
#include "platform/ws_codec.h"
#include "platform/ws_upgrade.h"

namespace qv::doctor {
namespace {

using O = PlatformFinding::Outcome;

constexpr uint16_t kCloseNormal = 1000;
constexpr int kGoodbyeWaitMs = 1000;  // for the platform's side of the close

constexpr int kNotFound = 2;  // getent: the name is not known

// The addresses of `host` as this PC's resolver gives them (getent asks what getaddrinfo asks),
// in a child with a deadline: a resolver that does not answer costs the deadline only.
std::vector<std::string> lookup_addresses(const std::string& host, int timeout_ms, std::string& error) {
    const CommandResult r = run_command({"getent", "ahosts", host}, timeout_ms);
    std::vector<std::string> addresses;
    if (r.timed_out) {
        error = "no answer within " + std::to_string(timeout_ms / 1000) + " s";
        return addresses;
    }
    if (r.exit_code == kNotFound) {
        error = "the name is not known";
        return addresses;
    }
    // "127.0.0.1       STREAM localhost"
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, kind;
        fields >> address >> kind;
        if (kind == "STREAM" && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    if (addresses.empty())
        error = r.exit_code == kExecFailedStatus ? "getent is not installed" : "no address";
    return addresses;
}

// One numeric address, ready to connect to.
struct Address {
    addrinfo* info = nullptr;
    explicit Address(const std::string& text, uint16_t port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        if (::getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &info) != 0) info = nullptr;
    }
    ~Address() {
        if (info) ::freeaddrinfo(info);
    }
    Address(const Address&) = delete;
    Address& operator=(const Address&) = delete;
};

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

void say_goodbye(Transport& transport, int wait_ms) {
    std::vector<uint8_t> frame;
    const uint8_t payload[2] = {uint8_t(kCloseNormal >> 8), uint8_t(kCloseNormal & 0xff)};
    std::array<uint8_t, 4> mask{};
    randombytes_buf(mask.data(), mask.size());
    ws::append_frame(frame, ws::kClose, payload, mask);
    if (transport.write_all(frame.data(), frame.size())) transport.close_after_peer(wait_ms);
}

// The connector's own handshake, with its Host header; the outcome in the finding's terms.
void upgrade(Transport& transport, const PlatformCheckSetup& setup, PlatformFinding& f) {
    UpgradeRequest request;
    request.host_header = ws::host_header_value(f.host, f.port, f.tls);
    request.agent_token = setup.token;
    request.timeout_ms = setup.step_timeout_ms;
    ws::MessageReader frames;  // what a platform sends behind its 101 is not read here
    const UpgradeOutcome u = upgrade_to_websocket(transport, request, frames);
    f.http_status = u.http_status;
    f.flaw = u.flaw;
    using Kind = UpgradeOutcome::Kind;
    switch (u.kind) {
        case Kind::Accepted:
            f.outcome = O::Accepted;
            say_goodbye(transport, std::min(setup.step_timeout_ms, kGoodbyeWaitMs));
            return;
        case Kind::TokenRefused:
            f.outcome = O::TokenRefused;
            return;
        case Kind::Refused:
            f.outcome = O::Rejected;
            return;
        case Kind::NotWebSocket:
            f.outcome = O::NotWebSocket;
            return;
        case Kind::NotHttp:
            f.outcome = O::NotHttp;
            return;
        case Kind::Closed:
        case Kind::NotSent:
            f.outcome = O::UpgradeCut;
            f.detail = u.failure;
            return;
        case Kind::NoAnswer:
        case Kind::Stopped:
            break;
    }
    f.outcome = O::NoAnswer;
    f.waited_ms = setup.step_timeout_ms;
}

}  // namespace

PlatformFinding check_platform(const PlatformCheckSetup& setup) {
    PlatformFinding f;
    f.url = setup.url;
    if (setup.url.empty()) {
        f.outcome = setup.token_sha256.empty() ? O::StandaloneWithoutHash : O::Standalone;
        return f;
    }
    f.host = setup.target.host;
    f.port = setup.target.port;
    f.tls = setup.target.tls;
    if (!setup.target.ok) {
        f.outcome = O::BadUrl;
        f.detail = setup.target.error;
        return f;
    }
    std::string why;
    const std::vector<std::string> addresses = lookup_addresses(f.host, setup.step_timeout_ms, why);
    if (addresses.empty()) {
        f.outcome = O::NoDns;
        f.detail = why;
        return f;
    }
    int error = EADDRNOTAVAIL;
    for (const std::string& text : addresses) {
        const Address address(text, f.port);
        if (!address.info) continue;
        f.address = text;
        error = connect_within(address.info, setup.step_timeout_ms);
        if (error == 0) break;
    }
    if (error != 0) {
        f.outcome = O::NoTcp;
        f.detail = std::strerror(error);
        return f;
    }
    // TLS the agent's own way: its transport, its verification, its words for a failure. A
    // peer gone mid-way costs this check, not the report (the doctor runs before the agent
    // ignores SIGPIPE).
    const SigpipeBlock no_sigpipe;
    Transport transport("Doctor");
    bool open = false;
    {
        StepDeadline deadline(transport, setup.step_timeout_ms);
        open = transport.open(f.host, f.port, f.tls);
    }
    if (!open) {
        f.outcome = !f.tls ? O::NoTcp : transport.peer_speaks_no_tls() ? O::NotTls : O::TlsFailed;
        f.detail = transport.failure();
        f.waited_ms = setup.step_timeout_ms;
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
