#include "control/tcp_control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "control/line_framer.h"
#include "control/udp_destination.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/unique_fd.h"

namespace qv {

namespace {

constexpr int kReaderPollMs = 200;
constexpr int64_t kPollSliceMs = 100;  // the abort predicate is asked at least this often

// A launcher whose host drops off the network sends neither FIN nor reset, and the agent writes
// nothing on this connection to find out: without keepalive probes such a session would stream
// into the void for ever. The probes the platform connection uses: gone after ~30 s of silence.
void enable_keepalive(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &TcpControlServer::kKeepaliveIdleS, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &TcpControlServer::kKeepaliveIntervalS, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &TcpControlServer::kKeepaliveProbes, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &TcpControlServer::kUserTimeoutMs, sizeof(int));
}

void wipe_string(std::string& s) {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
}

struct KdfKey {
    std::vector<uint8_t> SessionKeySet::*member;
    SessionKeyDerivation derivation;
};

constexpr KdfKey kKdfKeys[] = {
    {&SessionKeySet::video, kVideoKeyDerivation},
    {&SessionKeySet::audio, kAudioKeyDerivation},
    {&SessionKeySet::input, kInputKeyDerivation},
};

}  // namespace

TcpControlServer::~TcpControlServer() {
    close();
    wipe_string(expected_token_sha256);
}

bool TcpControlServer::fail(const char* code) {
    last_error = code;
    close();
    return false;
}

bool TcpControlServer::open_listener(uint16_t port) {
    in_addr addr{};
    if (::inet_pton(AF_INET, bind_address.c_str(), &addr) != 1) {
        QV_LOG_ERROR("TcpControlServer: bad listen address '%s'", bind_address.c_str());
        return false;
    }
    // Non-blocking, so a connection that vanishes between poll and accept gives EAGAIN, not a hang.
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) {
        QV_LOG_ERROR("TcpControlServer: socket() failed: %s", std::strerror(errno));
        return false;
    }
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = addr;
    bind_error = 0;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        bind_error = errno;
        QV_LOG_ERROR("TcpControlServer: bind :%u failed: %s", unsigned(port), std::strerror(bind_error));
        close();
        last_error = "BIND_FAILED";
        return false;
    }
    // Room for a burst beyond the pending table: those are accepted at once, the oldest give way.
    if (::listen(listen_fd, int(4 * kMaxPendingHandshakes)) != 0) {
        QV_LOG_ERROR("TcpControlServer: listen failed: %s", std::strerror(errno));
        close();
        return false;
    }
    return true;
}

// One accepted connection that has not yet sent a valid auth line.
struct TcpControlServer::PendingClient {
    UniqueFd fd;
    std::string peer_ip;  // dotted IPv4, empty when unreadable
    int64_t first_byte_deadline_us = 0;
    int64_t auth_deadline_us = 0;
    bool got_bytes = false;
    bool line_complete = false;
    std::string line;  // the bytes before the first LF; reserved once so the token never moves

    PendingClient() { line.reserve(kMaxAuthBytes + kReadChunk + 1); }
    PendingClient(PendingClient&&) = default;
    PendingClient& operator=(PendingClient&& other) noexcept {
        if (this != &other) {
            wipe_string(line);  // a dropped peer's partial line may hold its token
            fd = std::move(other.fd);
            peer_ip = std::move(other.peer_ip);
            first_byte_deadline_us = other.first_byte_deadline_us;
            auth_deadline_us = other.auth_deadline_us;
            got_bytes = other.got_bytes;
            line_complete = other.line_complete;
            line = std::move(other.line);
        }
        return *this;
    }
    ~PendingClient() { wipe_string(line); }

    int64_t deadline_us() const {
        return got_bytes ? auth_deadline_us : std::min(first_byte_deadline_us, auth_deadline_us);
    }
};

void TcpControlServer::accept_pending(std::vector<PendingClient>& pending) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (err == ECONNABORTED || err == ECONNRESET || err == EPROTO) {
                QV_LOG_WARN("TcpControlServer: handoff reset (%s) — still accepting", std::strerror(err));
                continue;
            }
            QV_LOG_ERROR("TcpControlServer: accept failed: %s", std::strerror(err));
            accept_error_ = true;
            return;
        }
        if (pending.size() >= kMaxPendingHandshakes) {
            // A crowd of idle peers must not keep a launcher in the backlog: the newest get a turn.
            QV_LOG_WARN("TcpControlServer: %zu handshakes pending — dropping the oldest (%s)", pending.size(),
                        pending.front().peer_ip.c_str());
            pending.erase(pending.begin());
            refused_ = "HANDSHAKE_TIMEOUT";
        }
        PendingClient client;
        client.fd.reset(fd);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        enable_keepalive(fd);
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
            peer.sin_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) {
                client.peer_ip = text;
                QV_LOG_INFO("TcpControlServer: client connected from %s:%u", text,
                            unsigned(ntohs(peer.sin_port)));
            }
        }
        const int64_t now = monotonic_us();
        client.first_byte_deadline_us = now + int64_t(first_byte_timeout_ms) * 1000;
        client.auth_deadline_us = now + int64_t(auth_timeout_ms) * 1000;
        pending.push_back(std::move(client));
    }
}

bool TcpControlServer::read_pending(PendingClient& client) {
    char chunk[kReadChunk];
    ssize_t n = ::recv(client.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
        QV_LOG_ERROR("TcpControlServer: client closed during auth");
        refused_ = "AUTH_REJECTED";
        return false;
    }
    client.got_bytes = true;
    // Only the first line counts; whatever follows it in this read is dropped.
    const char* lf = static_cast<const char*>(std::memchr(chunk, '\n', size_t(n)));
    client.line.append(chunk, lf ? size_t(lf - chunk) : size_t(n));
    sodium_memzero(chunk, sizeof chunk);
    client.line_complete = lf != nullptr;
    if (!client.line_complete && client.line.size() > kMaxAuthBytes) {
        QV_LOG_ERROR("TcpControlServer: auth message too large (%zu bytes)", client.line.size());
        refused_ = "AUTH_REJECTED";
        return false;
    }
    return true;
}

bool TcpControlServer::complete_handshake(PendingClient& client) {
    AuthRequest auth;
    std::string json_error;
    AuthParse parsed = parse_auth_message(client.line, auth, json_error);
    wipe_string(client.line);
    refused_ = "AUTH_REJECTED";
    if (parsed == AuthParse::JsonError) {
        QV_LOG_ERROR("TcpControlServer: JSON parse error: %s", json_error.c_str());
        return false;
    }
    if (parsed == AuthParse::NotAuth) {
        QV_LOG_ERROR("TcpControlServer: expected 'auth' message, got '%s'",
                     auth.has_type ? log_excerpt(auth.type).c_str() : "unknown");
        return false;
    }
    std::string launcher_udp_ip = normalise_udp_ip(client.peer_ip, auth.udp_ip);
    QV_LOG_INFO("TcpControlServer: auth request — codec=%d %dx%d @%dfps %dkbps", auth.codec, auth.width,
                auth.height, auth.fps, auth.bitrate);
    if (!verify_token(auth.token)) {
        if (on_token_refused)
            on_token_refused(expected_token_sha256.empty() ? TokenRefusal::NoExpectedHash
                                                           : TokenRefusal::Mismatch);
        return false;
    }

    // Only the launcher that won sets the session's values.
    codec = auth.codec;
    width = auth.width;
    height = auth.height;
    fps = auth.fps;
    bitrate = auth.bitrate;
    client_caps = auth.caps;
    granted_caps = granted_capabilities(client_caps, agent_caps);
    udp_ip = std::move(launcher_udp_ip);
    if (!client.peer_ip.empty()) tcp_remote_ip = client.peer_ip;
    generate_session_keys();

    {
        std::lock_guard<std::mutex> lock(send_mutex);
        client_fd = client.fd.release();
    }
    std::string ready = session_ready_line(keys, granted_caps);
    bool sent = send_line(ready);
    wipe_string(ready);
    if (!sent) {
        QV_LOG_ERROR("TcpControlServer: failed to send session_ready");
        std::lock_guard<std::mutex> lock(send_mutex);
        ::close(client_fd);
        client_fd = -1;
        refused_ = "AUTH_FAIL";
        return false;
    }
    return true;
}

// Serves up to kMaxPendingHandshakes connections at once until one sends a valid auth line. A
// peer that fails is closed on its own; the others and the listener carry on.
bool TcpControlServer::serve_handshakes(int64_t accept_deadline_us, const std::function<bool()>& should_abort,
                                        int effective_timeout_s) {
    std::vector<PendingClient> pending;
    std::vector<pollfd> fds;
    for (;;) {
        const int64_t now = monotonic_us();
        for (size_t i = 0; i < pending.size();) {
            if (now < pending[i].deadline_us()) {
                ++i;
                continue;
            }
            QV_LOG_ERROR("TcpControlServer: auth read timed out");
            refused_ = "HANDSHAKE_TIMEOUT";
            pending.erase(pending.begin() + ptrdiff_t(i));
        }
        // Less than 1 ms left counts as passed, as in wait_readable.
        const bool accepting = (accept_deadline_us - now) / 1000 >= 1;
        if (!accepting && pending.empty()) {
            QV_LOG_ERROR("TcpControlServer: accept timed out after %ds", effective_timeout_s);
            return fail(refused_.empty() ? "HANDSHAKE_TIMEOUT" : refused_.c_str());
        }
        if (should_abort && should_abort()) {
            // Asked to stop while nobody is mid-handshake: an ordinary end of a wait.
            stopped_while_idle_ = pending.empty();
            if (pending.empty())
                QV_LOG_INFO("TcpControlServer: accept aborted (session ending / shutdown)");
            else
                QV_LOG_WARN("TcpControlServer: auth read aborted");
            return fail("SESSION_ABORTED");
        }
        int64_t wake_us = accepting ? accept_deadline_us : INT64_MAX;
        fds.clear();
        if (accepting) fds.push_back({listen_fd, POLLIN, 0});
        for (const PendingClient& c : pending) {
            fds.push_back({c.fd.get(), POLLIN, 0});
            wake_us = std::min(wake_us, c.deadline_us());
        }
        const int64_t slice_ms = std::clamp<int64_t>((wake_us - now + 999) / 1000, 1, kPollSliceMs);
        int r = ::poll(fds.data(), nfds_t(fds.size()), int(slice_ms));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (accepting && (fds[0].revents & (POLLERR | POLLNVAL)))) {
            QV_LOG_ERROR("TcpControlServer: accept timed out after %ds", effective_timeout_s);
            return fail("HANDSHAKE_TIMEOUT");
        }
        if (r == 0) continue;

        // Clients first: the accept below may drop the oldest and shift the table.
        const size_t first_client = accepting ? 1 : 0;
        size_t kept = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            PendingClient& c = pending[i];
            const short ev = fds[first_client + i].revents;
            bool keep = true;
            if (ev & (POLLERR | POLLNVAL)) {
                QV_LOG_ERROR("TcpControlServer: auth read failed");
                refused_ = "HANDSHAKE_TIMEOUT";
                keep = false;
            } else if (ev & (POLLIN | POLLHUP)) {
                keep = read_pending(c);
                if (keep && c.line_complete) {
                    if (complete_handshake(c)) return true;  // the other pending clients close here
                    keep = false;
                }
            }
            if (keep) {
                if (kept != i) pending[kept] = std::move(c);
                ++kept;
            }
        }
        pending.resize(kept);
        if (accepting && (fds[0].revents & POLLIN)) {
            accept_pending(pending);
            if (accept_error_) return fail("AUTH_FAIL");
        }
    }
}

bool TcpControlServer::accept_and_handshake(uint16_t port, const std::function<bool()>& should_abort,
                                            int accept_timeout_s) {
    // A caller that skipped close() must not leak the previous connection or its reader.
    if (listen_fd >= 0 || client_fd >= 0 || reader.joinable()) close();
    last_error = "AUTH_FAIL";
    connected = false;
    refused_.clear();
    accept_error_ = false;
    stopped_while_idle_ = false;
    if (sodium_init() < 0) {
        QV_LOG_ERROR("TcpControlServer: libsodium init failed");
        return false;
    }
    if (!open_listener(port)) return false;

    const bool until_stopped = accept_timeout_s == kUntilStopped && should_abort;
    const int accept_s = accept_timeout_s < 1 || (accept_timeout_s == kUntilStopped && !should_abort)
                             ? kDefaultAcceptTimeoutS
                             : accept_timeout_s;
    if (until_stopped)
        QV_LOG_INFO("TcpControlServer: listening on port %u, waiting for client (no accept deadline)...",
                    unsigned(port));
    else
        QV_LOG_INFO("TcpControlServer: listening on port %u, waiting for client (%ds accept deadline)...",
                    unsigned(port), accept_s);
    // kUntilStopped seconds are some 68 years: in range of the clock's microseconds.
    if (!serve_handshakes(monotonic_us() + int64_t(accept_s) * 1'000'000, should_abort, accept_s))
        return false;
    connected = true;
    QV_LOG_INFO("TcpControlServer: handshake complete, session keys sent");
    return true;
}

bool TcpControlServer::verify_token(const std::string& token) {
    if (expected_token_sha256.empty()) {
        QV_LOG_ERROR(
            "TcpControlServer: SECURITY — no session_token_sha256 supplied (refusing unverified handshake; fail-closed)");
        return false;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    sodium_memzero(digest, sizeof digest);

    std::string expected = expected_token_sha256;
    for (char& c : expected) c = char(std::tolower(static_cast<unsigned char>(c)));
    const bool match = expected.size() == crypto_hash_sha256_BYTES * 2 &&
                       sodium_memcmp(expected.data(), hex, crypto_hash_sha256_BYTES * 2) == 0;
    wipe_string(expected);
    sodium_memzero(hex, sizeof hex);
    if (match) {
        QV_LOG_INFO("TcpControlServer: session token verified (SHA-256 match)");
        return true;
    }
    QV_LOG_ERROR("TcpControlServer: session token verification FAILED — rejecting client");
    return false;
}

void TcpControlServer::generate_session_keys() {
    for (const KdfKey& k : kKdfKeys) (keys.*k.member).resize(kSessionKeySize);
    if (master_key.size() == kSessionKeySize) {
        for (const KdfKey& k : kKdfKeys)
            derive_session_key(master_key.data(), k.derivation, (keys.*k.member).data());
        QV_LOG_INFO("TcpControlServer: derived 3x 32-byte session keys from SaaS master (HKDF)");
        return;
    }
    for (const KdfKey& k : kKdfKeys) {
        std::vector<uint8_t>& key = keys.*k.member;
        randombytes_buf(key.data(), key.size());
    }
    QV_LOG_DEBUG("TcpControlServer: generated 3x 32-byte random session keys");
}

std::string TcpControlServer::remote_address() const { return choose_udp_destination(udp_ip, tcp_remote_ip); }

bool TcpControlServer::send_line(const std::string& text) {
    static const char kLf = '\n';
    std::lock_guard<std::mutex> lock(send_mutex);
    if (client_fd < 0) return false;
    const size_t total = text.size() + 1;
    size_t sent = 0;
    while (sent < total) {
        iovec iov[2];
        int count = 0;
        if (sent < text.size()) {
            iov[count++] = {const_cast<char*>(text.data()) + sent, text.size() - sent};
        }
        iov[count++] = {const_cast<char*>(&kLf), 1};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        ssize_t n = ::sendmsg(client_fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += size_t(n);
    }
    return true;
}

bool TcpControlServer::is_connected() const { return connected && client_fd >= 0; }

void TcpControlServer::start_async_read() {
    if (client_fd < 0) return;
    if (reader_running.exchange(true)) return;
    if (reader.joinable()) {
        reader.request_stop();
        reader.join();
    }
    const int fd = client_fd;
    reader = std::jthread([this, fd](std::stop_token stop) { reader_loop(stop, fd); });
}

void TcpControlServer::close() {
    connected = false;
    reader_running = false;
    const int fd = client_fd;
    // Shut down first: it wakes the reader (and a send blocked on a stalled peer) so the join is
    // quick; the descriptor is closed only after the reader is gone so it cannot reuse a new fd.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) {
        reader.request_stop();
        reader.join();
    }
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(send_mutex);
        ::close(fd);
        client_fd = -1;
    }
    if (listen_fd >= 0) {
        ::close(listen_fd);
        listen_fd = -1;
    }
    QV_LOG_INFO("TcpControlServer: closed");
}

void TcpControlServer::reader_loop(std::stop_token stop, int fd) {
    LineFramer framer(kMaxControlLine);
    const LineFramer::LineFn on_line = [this](std::string_view line) { dispatch_line(line); };
    const LineFramer::OversizedFn on_oversized = [](size_t length) {
        QV_LOG_WARN("TcpControlServer: oversized control message (%zu bytes) — ignoring", length);
    };
    char chunk[kReadChunk];
    while (reader_running && !stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, kReaderPollMs);
        if (r == 0) continue;
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p.revents & (POLLERR | POLLNVAL)) break;
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        framer.feed(chunk, size_t(n), on_line, on_oversized);
    }
    connected = false;
    QV_LOG_INFO("TcpControlServer: client disconnected");
}

void TcpControlServer::dispatch_line(std::string_view line) {
    ControlMessage msg;
    std::string error;
    if (!parse_control_message(line, msg, error)) {
        QV_LOG_TRACE("TcpControlServer: malformed message: %s", error.c_str());
        return;
    }
    switch (msg.kind) {
        case ControlKind::Ignored:
            break;
        case ControlKind::Ping:
            send_line(pong_line(msg.ping_ts));
            break;
        case ControlKind::Stats:
            if (on_stats)
                on_stats(msg.stats);
            else if (on_control)
                on_control(msg.type);
            break;
        case ControlKind::Settings:
            if (on_settings)
                on_settings(msg.settings);
            else if (on_control)
                on_control(msg.type);
            break;
        case ControlKind::Other:
            if (on_control) on_control(msg.type);
            break;
    }
}

}  // namespace qv
