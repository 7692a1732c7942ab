#pragma once
// TcpControlServer: the agent's end of the launcher's TCP control channel (port_base + 3).
//
// Framing, both directions: one compact JSON object per line, UTF-8, ended by a single LF.
// The agent writes object keys in lexicographic order.
//
// Handshake (first line on every connection, at most 16383 bytes; the first byte within
// first_byte_timeout_ms and the whole line within auth_timeout_ms of the accept). Up to
// kMaxPendingHandshakes connections are served at once: a peer that fails or stays silent is
// closed on its own while the others and the listener carry on, and the first valid auth wins.
//   launcher -> agent
//     {"type":"auth",            required, exactly "auth"
//      "token":"...",            session token; its SHA-256 must equal expected_token_sha256
//      "codec":0,                0 H.264, 1 HEVC (the session driver maps it)      default 0
//      "width":1920,"height":1080,"fps":60,"bitrate":15000 (kbit/s)              defaults shown
//      "caps":0,                 capability mask; negative counts as 0           default 0
//      "udp_ip":"192.168.1.5"}   where the launcher wants media; optional        default ""
//     Integer fields take any JSON number (floats truncate: 1280.9 -> 1280) or a boolean; a
//     string, null, array or object there rejects the handshake. Unknown keys are ignored.
//     Only the bytes before the first LF count: anything after it in the same read is dropped,
//     so the launcher must wait for session_ready before sending control messages.
//   agent -> launcher (only on success; a rejected launcher just sees the connection close)
//     {"audio_key":"<44 chars>","caps":N,"input_key":"<44 chars>","type":"session_ready",
//      "video_key":"<44 chars>"}
//     Keys are 32 bytes in standard Base64 with padding. caps = client caps & agent_caps & 3.
//     With a 32-byte master_key the keys are crypto_kdf_derive_from_key(32, id, ctx, master)
//     with (1,"qvvideo1"), (2,"qvaudio1"), (3,"qvinput1"); otherwise fresh random keys on
//     every handshake.
//
// After the handshake, launcher -> agent (start_async_read; each line at most 8192 bytes):
//   {"type":"stats","rtt_ms":f,"packet_loss_pct":f,"decoded_fps":f,"jitter_ms":f} -> on_stats
//                                                  (on_control("stats") when on_stats is empty)
//   {"type":"set_settings","bitrate":n,"fps":n,"width":n,"height":n}              -> on_settings
//                                          (on_control("set_settings") when on_settings is empty)
//   {"type":"ping","ts":n}  -> answered at once with {"ts":n,"type":"pong"} (ts 0 when absent)
//   {"type":"request_idr"}, {"type":"end_session"}, any other type word          -> on_control
//   no "type" or "" -> ignored. Malformed or oversized lines are dropped; the link stays up.
//   Absent numeric fields are 0. The agent sends nothing else on this connection.
//
// Error codes left in last_error by a failed accept_and_handshake:
//   "BIND_FAILED"        the port could not be bound (EADDRINUSE also raises the Board's
//                        PortBusy alert with the port)
//   "AUTH_FAIL"          socket/listen/libsodium failure, hard accept error, or
//                        session_ready could not be written
//   "SESSION_ABORTED"    should_abort became true while waiting for a client or the auth line
//   "HANDSHAKE_TIMEOUT"  accept deadline passed with no launcher refused, a launcher's first byte
//                        or auth line came late, or waiting hit a socket error
//   "AUTH_REJECTED"      auth line too long, peer closed, not JSON / wrong field type, type not
//                        "auth", no expected hash configured, or token hash mismatch
// A refused launcher does not end the call: when the accept deadline then passes, last_error
// names the last refusal. A launcher refused for its token is also told to on_token_refused.
//
// Threads: accept_and_handshake, remote_address, start_async_read and close run on the session
// driver's thread. The reader thread calls the three callbacks (install them before
// start_async_read; they must be quick and must not call close). send_line may be called from
// both threads; send_mutex keeps each line whole.
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/control_messages.h"
#include "control/session_keys.h"
#include "core/secret_memory.h"

namespace qv {

class TcpControlServer {
public:
    static constexpr size_t kMaxAuthBytes = 16383;   // auth bytes held without an LF
    static constexpr size_t kMaxControlLine = 8192;  // control line limit (LF excluded)
    static constexpr size_t kReadChunk = 2048;
    static constexpr int kDefaultAcceptTimeoutS = 60;  // used for an accept timeout below 1
    // As the accept timeout: wait for a launcher until should_abort says stop (with no
    // should_abort, the default timeout applies).
    static constexpr int kUntilStopped = INT32_MAX;
    static constexpr int kDefaultAuthTimeoutMs = 15000;
    static constexpr int kDefaultFirstByteTimeoutMs = 3000;
    static constexpr size_t kMaxPendingHandshakes = 8;
    // Keepalive on the launcher's connection: a peer silent for idle + interval * probes is gone.
    static constexpr int kKeepaliveIdleS = 10;
    static constexpr int kKeepaliveIntervalS = 5;
    static constexpr int kKeepaliveProbes = 4;
    // And what the agent writes there (a pong, session_ready) unacknowledged this long ends it:
    // without it, data in flight keeps the probes from starting and only TCP's retransmissions
    // (about 15 minutes) end the connection. Equal to the keepalive's own 30 s.
    static constexpr int kUserTimeoutMs = 30000;

    // Set by the session driver before the first accept (the decoded platform master key;
    // empty in standalone mode). Kept out of core dumps, wiped when freed.
    SecretBytes master_key;
    std::string udp_ip;         // launcher's reported UDP address after normalisation
    std::string tcp_remote_ip;  // dotted IPv4 of the accepted peer (kept if unreadable later)
    // Expected SHA-256 of the session token as hex (either case). Empty refuses every launcher.
    std::string expected_token_sha256;
    int32_t codec = 0;
    int32_t width = 1920;
    int32_t height = 1080;
    int32_t fps = 60;
    int32_t bitrate = 15000;  // kbit/s
    uint32_t client_caps = 0;
    uint32_t agent_caps = 0;    // set by the session driver before accepting
    uint32_t granted_caps = 0;  // client_caps & agent_caps & 3
    std::string last_error = "AUTH_FAIL";
    // With last_error "BIND_FAILED": bind's errno (EADDRINUSE: another socket holds the port),
    // for the owner to tell the screen; 0 after a bind that worked.
    int bind_error = 0;
    int listen_fd = -1;
    int client_fd = -1;
    std::mutex send_mutex;
    std::atomic<bool> connected{false};
    std::atomic<bool> reader_running{false};
    std::jthread reader;
    SessionKeySet keys;
    std::function<void(const ClientStats&)> on_stats;
    std::function<void(const std::string&)> on_control;
    std::function<void(const SettingsChange&)> on_settings;
    // Why a launcher's auth line was refused for its token: no hash to check it against, or a
    // token whose hash is another. Called on the thread in accept_and_handshake.
    enum class TokenRefusal { NoExpectedHash, Mismatch };
    std::function<void(TokenRefusal)> on_token_refused;

    // Deadlines after accept for the first byte and for the whole auth line; tests shorten them.
    int first_byte_timeout_ms = kDefaultFirstByteTimeoutMs;
    int auth_timeout_ms = kDefaultAuthTimeoutMs;
    // Listening address. The agent listens on every interface; tests pin it to 127.0.0.1.
    std::string bind_address = "0.0.0.0";

    TcpControlServer() = default;
    ~TcpControlServer();
    TcpControlServer(const TcpControlServer&) = delete;
    TcpControlServer& operator=(const TcpControlServer&) = delete;

    // Listen on `port`, accept launchers until accept_timeout_s (below 1: 60 s) has passed, read
    // and check their auth lines, and for the first valid one create keys and send session_ready.
    // True when session_ready was sent; false with last_error set otherwise (everything is then
    // closed). should_abort may be empty; it is asked at least every 100 ms. Callable again after
    // close() for a reconnect.
    bool accept_and_handshake(uint16_t port, const std::function<bool()>& should_abort, int accept_timeout_s);

    // After a failed accept_and_handshake: it was stopped through should_abort while no launcher
    // was half-way through its handshake (a wait that nobody answered, not a failed handshake).
    bool stopped_while_idle() const { return stopped_while_idle_; }

    // The UDP destination for media after a handshake; empty when no address is known.
    std::string remote_address() const;

    // Writes `text` and one LF; false when the connection is gone. Blocking, no write timeout.
    bool send_line(const std::string& text);

    bool is_connected() const;

    // Starts the reader thread (no-op without a connection or when one is already running).
    void start_async_read();

    // Shuts the connection down, joins the reader, closes both sockets. Safe to call repeatedly;
    // must not be called from the reader thread (it would not join itself).
    void close();

    // Fail-closed token check against expected_token_sha256 (constant-time compare).
    bool verify_token(const std::string& token);
    // Fills keys: derived from a 32-byte master_key, else random.
    void generate_session_keys();

private:
    void reader_loop(std::stop_token stop, int fd);
    void dispatch_line(std::string_view line);
    struct PendingClient;
    bool open_listener(uint16_t port);
    bool serve_handshakes(int64_t accept_deadline_us, const std::function<bool()>& should_abort,
                          int effective_timeout_s);
    void accept_pending(std::vector<PendingClient>& pending);
    bool read_pending(PendingClient& client);
    bool complete_handshake(PendingClient& client);
    bool fail(const char* code);

    std::string refused_;  // code of the last launcher refused in this accept_and_handshake
    bool accept_error_ = false;
    bool stopped_while_idle_ = false;
};

}  // namespace qv
