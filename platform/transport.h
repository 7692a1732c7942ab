#pragma once
// One byte stream to the platform: TCP, or TLS over TCP (OpenSSL, the system trust store,
// peer verification, SNI and a host-name check).
//
// Threads: everything runs on the connector thread except interrupt(), which another thread
// may call at any time to make the pending and every later call fail at once.
#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace qv {

class Transport {
public:
    static constexpr int kConnectTimeoutMs = 10000;  // per address
    static constexpr int kTlsHandshakeTimeoutMs = 15000;
    static constexpr int kWriteTimeoutMs = 10000;  // a peer that stops reading ends the connection
    // Data unacknowledged this long ends the connection (TCP_USER_TIMEOUT). The heartbeat leaves
    // data in flight at most 10 s after a link dies, which keeps keepalive probes from ever
    // starting; with this bound the link is declared lost at most 30 s after the cut instead of
    // after TCP's retransmissions give up (about 15 minutes).
    static constexpr int kUserTimeoutMs = 20000;

    // `owner` names the component whose connection this is, first on every log line.
    explicit Transport(std::string owner) : owner_(std::move(owner)) {}
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Connect (each resolved address in turn), set the socket options, and for TLS handshake
    // and verify the server. On failure everything is closed again (the cause is logged).
    bool open(const std::string& host, uint16_t port, bool tls);
    // TLS shutdown and free, socket shutdown and close. Safe to call repeatedly.
    void close();
    // After the last bytes (a close frame): the write side is shut (TLS close_notify, then FIN)
    // and what the peer still sends is read and dropped until it closes too, or `wait_ms`
    // passed, or interrupt(); then close(). Closing with unread bytes would make the kernel
    // answer with a reset, and the peer could lose what was sent last.
    void close_after_peer(int wait_ms);
    // Any thread: shuts the socket down so that the connector thread's calls fail at once.
    void interrupt();

    bool is_open() const { return fd_ >= 0; }
    // This end's address of the connection, numeric ("192.168.1.20", "2001:db8::5"); "" when
    // not connected.
    std::string local_address() const;
    // Why the last open, read_some or write_all failed, as its log line says it (the TLS text
    // holds the certificate's verdict); empty after a good open.
    const std::string& failure() const { return failure_; }
    // The last open failed because the server answered the TLS handshake with something that is
    // not TLS (OpenSSL's "wrong version number"): a plain server on that port.
    bool peer_speaks_no_tls() const { return peer_speaks_no_tls_; }
    // True at once when TLS holds decrypted bytes; else polls for input up to `timeout_ms`.
    bool wait_readable(int timeout_ms);

    // Result of read_some.
    static constexpr long kWouldBlock = -1;
    static constexpr long kFailed = -2;
    // Up to n bytes of what has arrived: > 0 bytes, 0 the peer closed, kWouldBlock, kFailed.
    long read_some(void* buffer, size_t n);
    // All n bytes, or false (failure, interrupt, or kWriteTimeoutMs without progress).
    bool write_all(const void* data, size_t n);

private:
    int connect_any(const std::string& host, uint16_t port);
    bool start_tls(const std::string& host);
    bool wait_for(short events, int64_t deadline_ms);
    void note_tls_failure(int ssl_error);

    std::mutex fd_mutex_;  // fd_ against interrupt() from another thread
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    bool ssl_failed_ = false;  // after a fatal TLS error no close_notify may be sent
    bool tls_shut_ = false;    // close_notify sent
    bool peer_speaks_no_tls_ = false;
    std::atomic<bool> interrupted_{false};
    std::string failure_;
    const std::string owner_;
};

// Makes the handshake check the server's certificate against `host`: an IP address must be
// named as such in the certificate, a name is also sent as SNI. False (nothing may then be
// trusted) when OpenSSL refuses any of it.
bool require_peer_name(SSL* ssl, const std::string& host);

// "host:port" for a log line, an IPv6 address in brackets ("[::1]:443").
std::string endpoint_text(const std::string& host, uint16_t port);

}  // namespace qv
