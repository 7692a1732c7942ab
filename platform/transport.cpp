#include "platform/transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "core/secret_memory.h"
#include "platform/resolver.h"

namespace qv {
namespace {

constexpr int kPollSliceMs = 200;

bool is_ip_literal(const std::string& host) {
    in6_addr addr{};
    return inet_pton(AF_INET, host.c_str(), &addr) == 1 || inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

void set_int_option(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
}

// OpenSSL's text for the first queued error, with the certificate check's verdict when it failed.
std::string tls_error_text(SSL* ssl) {
    char text[257] = {};
    unsigned long code = ERR_get_error();
    if (code != 0)
        ERR_error_string_n(code, text, 256);
    else
        std::snprintf(text, sizeof text, "%s", "connection closed or timed out during the handshake");
    std::string out = text;
    long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verify != X509_V_OK) out += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    ERR_clear_error();
    return out.substr(0, 256);
}

}  // namespace

Transport::~Transport() { close(); }

std::string endpoint_text(const std::string& host, uint16_t port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool Transport::open(const std::string& host, uint16_t port, bool tls) {
    failure_.clear();
    peer_speaks_no_tls_ = false;
    int fd = connect_any(host, port);
    if (fd < 0) return false;
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, 10);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, 5);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, 4);
    set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMs);
    if (!tls) return true;
    if (start_tls(host)) return true;
    close();
    return false;
}

int Transport::connect_any(const std::string& host, uint16_t port) {
    AddressList list;
    const Resolved resolved =
        resolve_stream_addresses(host, port, [this] { return interrupted_.load(); }, list);
    if (resolved == Resolved::GaveUp) return -1;  // stopped: nothing to report
    if (resolved == Resolved::Failed) {
        QV_LOG_WARN("%s: cannot resolve %s", owner_.c_str(), endpoint_text(host, port).c_str());
        failure_ = "cannot resolve " + host;
        return -1;
    }
    int connected = -1;
    for (const addrinfo* ai = list.head(); ai && connected < 0 && !interrupted_.load(); ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> lock(fd_mutex_);
            fd_ = fd;
        }
        bool up = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
        if (!up && errno == EINPROGRESS && wait_for(POLLOUT, monotonic_ms() + kConnectTimeoutMs)) {
            int error = 0;
            socklen_t len = sizeof error;
            up = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
        if (up && !interrupted_.load()) {
            connected = fd;
        } else {
            std::lock_guard<std::mutex> lock(fd_mutex_);
            ::close(fd);
            fd_ = -1;
        }
    }
    if (connected < 0 && !interrupted_.load()) {
        QV_LOG_WARN("%s: TCP connect to %s failed", owner_.c_str(), endpoint_text(host, port).c_str());
        failure_ = "TCP connect failed";
    }
    return connected;
}

bool Transport::start_tls(const std::string& host) {
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_) {
        // The system trust store; SSL_CERT_FILE and SSL_CERT_DIR override it as OpenSSL documents.
        SSL_CTX_set_default_verify_paths(ctx_);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        // Decrypted records are wiped once read: a prepare_session carries the master key.
        SSL_CTX_set_options(ctx_, SSL_OP_CLEANSE_PLAINTEXT);
        ssl_ = SSL_new(ctx_);
    }
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
        failure_ = tls_error_text(ssl_);
        QV_LOG_ERROR("%s: TLS handshake failed: %s", owner_.c_str(), failure_.c_str());
        return false;
    }
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!require_peer_name(ssl_, host)) {
        ssl_failed_ = true;
        QV_LOG_ERROR("%s: TLS set-up failed: the certificate check for '%s' cannot be set (%s)",
                     owner_.c_str(), host.c_str(), tls_error_text(nullptr).c_str());
        return false;
    }
    const int64_t deadline = monotonic_ms() + kTlsHandshakeTimeoutMs;
    while (true) {
        int r = SSL_connect(ssl_);
        if (r == 1) break;
        int error = SSL_get_error(ssl_, r);
        bool again = (error == SSL_ERROR_WANT_READ && wait_for(POLLIN, deadline)) ||
                     (error == SSL_ERROR_WANT_WRITE && wait_for(POLLOUT, deadline));
        if (!again) {
            ssl_failed_ = true;
            const unsigned long first = ERR_peek_error();
            peer_speaks_no_tls_ =
                ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_WRONG_VERSION_NUMBER;
            failure_ = tls_error_text(ssl_);
            QV_LOG_ERROR("%s: TLS handshake failed: %s%s", owner_.c_str(), failure_.c_str(),
                         peer_speaks_no_tls_ ? " - the server does not speak TLS on that port" : "");
            return false;
        }
    }
    QV_LOG_INFO("%s: TLS established (%s)", owner_.c_str(), SSL_get_cipher_name(ssl_));
    return true;
}

bool require_peer_name(SSL* ssl, const std::string& host) {
    if (!ssl || host.empty()) return false;
    // Addresses are not sent as SNI; the certificate must name the address itself.
    if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string Transport::local_address() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return {};
    return text;
}

bool Transport::wait_for(short events, int64_t deadline_ms) {
    while (!interrupted_.load()) {
        int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return false;
        pollfd p{fd_, events, 0};
        int r = ::poll(&p, 1, int(std::min<int64_t>(left, kPollSliceMs)));
        if (r > 0) return true;  // a hang-up or error counts too: the next call reports it
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

bool Transport::wait_readable(int timeout_ms) {
    if (fd_ < 0 || interrupted_.load()) return false;
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    return wait_for(POLLIN, monotonic_ms() + timeout_ms);
}

long Transport::read_some(void* buffer, size_t n) {
    if (fd_ < 0 || interrupted_.load()) return kFailed;
    if (ssl_) {
        ERR_clear_error();
        int r = SSL_read(ssl_, buffer, int(std::min<size_t>(n, 1 << 30)));
        if (r > 0) return r;
        int error = SSL_get_error(ssl_, r);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return kWouldBlock;
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        note_tls_failure(error);
        return kFailed;
    }
    while (true) {
        ssize_t r = ::recv(fd_, buffer, n, MSG_DONTWAIT);
        if (r >= 0) return long(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
        failure_ = std::strerror(errno);
        return kFailed;
    }
}

bool Transport::write_all(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    int64_t deadline = monotonic_ms() + kWriteTimeoutMs;
    while (n > 0) {
        if (fd_ < 0 || interrupted_.load()) return false;
        long wrote = 0;
        short wait_events = POLLOUT;
        if (ssl_) {
            ERR_clear_error();
            int r = SSL_write(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
            if (r > 0) {
                wrote = r;
            } else {
                int error = SSL_get_error(ssl_, r);
                if (error == SSL_ERROR_WANT_READ) {
                    wait_events = POLLIN;
                } else if (error != SSL_ERROR_WANT_WRITE) {
                    note_tls_failure(error);
                    return false;
                }
            }
        } else {
            ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                wrote = long(r);
            } else if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                failure_ = std::strerror(errno);
                return false;
            }
        }
        if (wrote > 0) {
            p += wrote;
            n -= size_t(wrote);
            deadline = monotonic_ms() + kWriteTimeoutMs;
        } else if (!wait_for(wait_events, deadline)) {
            if (failure_.empty()) failure_ = "no progress for 10 s";
            return false;
        }
    }
    return true;
}

void Transport::note_tls_failure(int ssl_error) {
    ssl_failed_ = true;
    if (ssl_error == SSL_ERROR_SYSCALL)
        failure_ = errno != 0 ? std::strerror(errno) : "closed without a TLS close_notify";
    else
        failure_ = tls_error_text(nullptr);
    ERR_clear_error();
}

void Transport::interrupt() {
    interrupted_.store(true);
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Transport::close_after_peer(int wait_ms) {
    if (fd_ >= 0 && !interrupted_.load()) {
        if (ssl_ && !ssl_failed_ && !tls_shut_) SSL_shutdown(ssl_);  // close_notify first
        tls_shut_ = ssl_ != nullptr;
        ::shutdown(fd_, SHUT_WR);
        const int64_t deadline = monotonic_ms() + wait_ms;
        uint8_t sink[4096];
        while (wait_for(POLLIN, deadline)) {
            const long n = read_some(sink, sizeof sink);
            wipe_memory(sink, sizeof sink);  // it may have been a prepare_session
            if (n == 0 || n == kFailed) break;
        }
    }
    close();
}

void Transport::close() {
    if (ssl_) {
        // close_notify, not awaited
        if (!ssl_failed_ && !tls_shut_ && !interrupted_.load()) SSL_shutdown(ssl_);
        tls_shut_ = false;
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    ERR_clear_error();
    std::lock_guard<std::mutex> lock(fd_mutex_);
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace qv
