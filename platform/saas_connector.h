#pragma once
// SaasConnector: the agent's client of the platform backend in platform mode. On its own
// thread it keeps one WebSocket open (Transport + ws_codec), registers the PC, sends a heartbeat
// every 10 s, answers pings, hands prepare_session and terminate_session to the callbacks and
// sends the session driver's reports. It reconnects with a backoff (1, 2, 4 ... 30 s; 1 s after
// a connection that was up; 30 s after close code 4009) and re-sends the current session_ready
// and the last eight terminal messages after every reconnect.
//
// Threads: the connector thread does all socket I/O and calls on_prepare, on_terminate and
// on_link (they must only hand the data over and must not call stop); after every read and what
// it led to (on_prepare included) it clears its vector registers, so that no key text stays in
// them.
// send_* run on any thread and only touch the queue and the caches. Lock order: cache, then
// terminal, then queue (a reconnect holds all three, so that register is the first message of
// every connection); the reporting functions take one at a time; the transport mutex is taken
// alone.
//
// Text that came from outside (the backend's replies, reasons, types) reaches the log only
// through loggable(), which takes the agent token out of it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/drop_notices.h"
#include "platform/saas_config.h"
#include "platform/send_queue.h"

namespace qv {

class Transport;
namespace ws {
class MessageReader;
}

// What happened to the link, for the connector's owner to show.
enum class LinkEvent : uint8_t {
    Up,            // the WebSocket is open
    Down,          // after every connection and every attempt that failed
    TokenRefused,  // the upgrade was answered 401 or 403: the platform does not take the agent token
    SecondAgent,   // closed with 4009: another agent connected with the same token
};

// Figures of one heartbeat.
struct HostLoad {
    float cpu_pct = 0.0f;
    double ram_mb_free = 0.0;
};

// The clock of the connector's timers (heartbeat, watchdog, backoff); tests run it faster.
struct ConnectorClock {
    std::function<int64_t()> now_ms;        // monotonic milliseconds
    std::function<void(int64_t)> sleep_ms;  // sleeps this many milliseconds of this clock
    static ConnectorClock real();
};

class SaasConnector {
public:
    static constexpr size_t kTerminalCacheSize = 8;
    static constexpr size_t kSendQueueLimit = 256;
    static constexpr int64_t kHeartbeatMs = 10000;
    static constexpr int64_t kWatchdogMs = 20000;
    static constexpr int64_t kFirstBackoffMs = 1000;
    static constexpr int64_t kMaxBackoffMs = 30000;
    static constexpr int64_t kSecondAgentWaitMs = 30000;
    static constexpr uint16_t kCloseSecondAgent = 4009;  // another agent took over this token
    static constexpr uint16_t kCloseNormal = 1000;
    static constexpr uint16_t kCloseGoingAway = 1001;  // the agent stops
    // How long stop() lets the connector thread close the link itself (a close frame after what
    // is queued) before it shuts the socket down.
    static constexpr int kStopCloseGraceMs = 300;
    // After its close frame the agent reads (and drops) what the platform still sends until the
    // platform closes too, at most this long.
    static constexpr int kPeerCloseWaitMs = 1000;
    static constexpr int kUpgradeTimeoutMs = 15000;
    static constexpr int kFrameIdleMs = 5000;  // inside a frame that has not arrived whole

    explicit SaasConnector(SaasConfig config, ConnectorClock clock = ConnectorClock::real());
    ~SaasConnector();
    SaasConnector(const SaasConnector&) = delete;
    SaasConnector& operator=(const SaasConnector&) = delete;

    // Installed before start(); called on the connector thread.
    std::function<void(const PrepareSessionParams&)> on_prepare;
    std::function<void(const std::string& session_id, const std::string& reason)> on_terminate;
    // The heartbeat's load figures, read on the connector thread; empty: zeros.
    std::function<HostLoad()> read_load;
    // What happened to the link; may be empty.
    std::function<void(LinkEvent)> on_link;

    // Starts the connector thread (once).
    void start();
    // Stops and joins it; any open connection is shut down at once. Safe to call repeatedly.
    void stop();
    bool connected() const { return connected_.load(); }

    // Queued for the connector thread; never blocks on the network. Over kSendQueueLimit messages
    // the oldest statistics, heartbeats and pongs are dropped; register, session_ready,
    // session_ended and error never are.
    // Its public_ip is the agent's own address on the platform connection it goes out on (the
    // local address of that TCP connection), rebuilt for every connection it is re-sent on.
    void send_session_ready(const std::string& session_id, uint16_t video_port, uint16_t audio_port,
                            uint16_t input_port);
    void send_session_ended(const std::string& session_id, const std::string& reason, uint32_t duration_sec);
    void send_session_stats(const std::string& session_id, float fps, float bitrate_kbps, float latency_ms,
                            float packet_loss_pct, float uptime_sec);
    void send_error(const std::string& code, const std::string& message, const std::string& session_id);
    void clear_pending_session_ready();

    // Text from outside for a log line: without the agent token, at most `max` bytes.
    std::string loggable(std::string_view outside_text, size_t max) const;

private:
    void run_loop();
    bool connect_and_run();
    bool ws_handshake(Transport& transport, ws::MessageReader& reader);
    bool ws_send_frame(Transport& transport, const void* data, size_t n, uint8_t opcode);
    void send_close(Transport& transport, uint16_t code, std::string_view reason);
    bool send_queued(Transport& transport);
    void queue(SendQueue::Kind kind, std::string text);
    void connection_lost(const std::string& why);
    // Reads what arrived and handles every complete frame; false ends the connection.
    bool receive(Transport& transport, ws::MessageReader& reader);
    bool drain_events(Transport& transport, ws::MessageReader& reader);
    void queue_resends();
    void do_heartbeat();
    void handle_message(std::string& text);
    void note_invalid_json(const std::string& text);
    void note_dropped_frame(DropNotices::Kind kind, uint8_t opcode);
    void tell_not_shown(DropNotices::Kind kind, const std::string& count);
    void wait_backoff(int64_t ms);
    void store_terminal(const std::string& key, const std::string& text);
    void publish_transport(Transport* transport);
    void tell(LinkEvent event) const;

    SaasConfig config_;
    ConnectorClock clock_;
    std::atomic<bool> running_{false};
    std::atomic<bool> connected_{false};
    std::jthread thread_;
    std::mutex finished_mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;  // the connector thread has left run_loop

    std::mutex queue_mutex_;
    SendQueue send_queue_{kSendQueueLimit};
    bool queue_overflow_told_ = false;  // one WARN per connection

    std::mutex transport_mutex_;
    Transport* active_transport_ = nullptr;

    struct ReadySession {
        std::string session_id;
        uint16_t video_port = 0, audio_port = 0, input_port = 0;
    };
    std::string session_ready_text_locked() const;

    std::mutex cache_mutex_;
    std::optional<ReadySession> pending_session_ready_;
    std::string local_address_;  // of the connection that is up; "" between connections

    std::mutex terminal_mutex_;
    // The last kTerminalCacheSize terminal messages (key, text), oldest first, re-sent in that order.
    std::deque<std::pair<std::string, std::string>> terminal_cache_;

    // Connector thread only, reset per connection.
    int64_t last_rx_ms_ = 0;         // connector clock
    int64_t last_byte_real_ms_ = 0;  // real clock: the frame idle budget
    bool backend_pings_seen_ = false;
    uint16_t last_close_code_ = 0;
    std::string last_close_reason_;
    DropNotices drops_;
    bool binary_told_ = false;
    bool close_sent_ = false;
    std::vector<uint8_t> read_buffer_;
};

}  // namespace qv
