#include "platform/saas_connector.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/secret_memory.h"
#include "core/vector_registers.h"
#include "platform/platform_messages.h"
#include "platform/transport.h"
#include "platform/ws_codec.h"
#include "platform/ws_upgrade.h"

namespace qv {
namespace {

constexpr int kLoopWaitMs = 100;
// The connector thread's stack below connect_and_run that handling a message uses (the JSON
// parser, the log line's buffers); wiped after every read.
constexpr size_t kStackWipeBytes = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int64_t kBackoffStepMs = 100;

// TLS writes go through write(2), which raises SIGPIPE when the peer is gone; the connector
// thread keeps it blocked so that a host program that did not ignore SIGPIPE survives.
void block_sigpipe_in_this_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

ConnectorClock ConnectorClock::real() {
    return {monotonic_ms, [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

SaasConnector::SaasConnector(SaasConfig config, ConnectorClock clock)
    : config_(std::move(config)), clock_(std::move(clock)) {
    // OpenSSL reads its configuration file on first use: here, once, rather than in the middle of
    // the first connection (the upgrade's accept key is its first use on a ws:// link).
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

SaasConnector::~SaasConnector() { stop(); }

void SaasConnector::start() {
    if (thread_.joinable()) return;
    running_.store(true);
    finished_ = false;
    thread_ = std::jthread([this] {
        block_sigpipe_in_this_thread();
        run_loop();
        std::lock_guard<std::mutex> lock(finished_mutex_);
        finished_ = true;
        finished_cv_.notify_all();
    });
}

void SaasConnector::stop() {
    running_.store(false);
    connected_.store(false);
    if (!thread_.joinable()) return;
    {
        // A connection that is up is closed by the connector thread itself: what is queued, then
        // a close frame. Whatever it waits on longer than that is cut.
        std::unique_lock<std::mutex> lock(finished_mutex_);
        finished_cv_.wait_for(lock, std::chrono::milliseconds(kStopCloseGraceMs), [this] { return finished_; });
    }
    {
        std::lock_guard<std::mutex> lock(transport_mutex_);
        if (active_transport_) active_transport_->interrupt();
    }
    thread_.join();
}

std::string SaasConnector::loggable(std::string_view outside_text, size_t max) const {
    return truncated(without_secret(outside_text, config_.agent_token), max);
}

void SaasConnector::tell(LinkEvent event) const {
    if (on_link) on_link(event);
}

void SaasConnector::publish_transport(Transport* transport) {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    active_transport_ = transport;
}

// ---- reports (any thread) ----

void SaasConnector::queue(SendQueue::Kind kind, std::string text) {
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!send_queue_.push(kind, std::move(text))) tell = !std::exchange(queue_overflow_told_, true);
    }
    if (!tell) return;
    if (connected_.load())
        QV_LOG_WARN("SaasConnector: send queue full (%zu) although the link is up - dropping the oldest statistics, heartbeats and pongs", kSendQueueLimit);
    else
        QV_LOG_WARN("SaasConnector: platform unreachable - send queue full (%zu), dropping the oldest statistics, heartbeats and pongs", kSendQueueLimit);
}

void SaasConnector::send_session_ready(const std::string& session_id, uint16_t video_port,
                                       uint16_t audio_port, uint16_t input_port) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        pending_session_ready_ = ReadySession{session_id, video_port, audio_port, input_port};
        text = session_ready_text_locked();
    }
    // Between connections this copy is discarded at the reconnect, which sends a fresh one.
    queue(SendQueue::Kind::Report, std::move(text));
}

std::string SaasConnector::session_ready_text_locked() const {
    const ReadySession& r = *pending_session_ready_;
    return session_ready_message(r.session_id, local_address_, r.video_port, r.audio_port, r.input_port);
}

void SaasConnector::send_session_ended(const std::string& session_id, const std::string& reason,
                                       uint32_t duration_sec) {
    clear_pending_session_ready();
    std::string text = session_ended_message(session_id, reason, duration_sec);
    store_terminal(session_id, text);
    queue(SendQueue::Kind::Report, std::move(text));
}

void SaasConnector::send_session_stats(const std::string& session_id, float fps, float bitrate_kbps,
                                       float latency_ms, float packet_loss_pct, float uptime_sec) {
    queue(SendQueue::Kind::Droppable,
          session_stats_message(session_id, fps, bitrate_kbps, latency_ms, packet_loss_pct, uptime_sec));
}

void SaasConnector::send_error(const std::string& code, const std::string& message,
                               const std::string& session_id) {
    std::string text = error_message(code, message, session_id);
    if (!session_id.empty()) store_terminal(session_id + "#err", text);
    queue(SendQueue::Kind::Report, std::move(text));
}

void SaasConnector::clear_pending_session_ready() {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    pending_session_ready_.reset();
}

void SaasConnector::store_terminal(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> lock(terminal_mutex_);
    // A newer message for the same key replaces the older and is the newest now.
    std::erase_if(terminal_cache_, [&key](const auto& entry) { return entry.first == key; });
    if (terminal_cache_.size() >= kTerminalCacheSize) terminal_cache_.pop_front();  // the oldest
    terminal_cache_.emplace_back(key, text);
}

// ---- connector thread ----

void SaasConnector::run_loop() {
    int64_t delay = kFirstBackoffMs;
    while (running_.load()) {
        QV_LOG_INFO("SaasConnector: connecting to %s%s", endpoint_text(config_.host, config_.port).c_str(),
                    config_.tls ? " (wss)" : " (ws)");
        const bool ok = connect_and_run();
        connected_.store(false);
        if (!running_.load()) break;
        tell(LinkEvent::Down);
        int64_t wait = 0;
        if (last_close_code_ == kCloseSecondAgent) {
            if (ok) delay = kFirstBackoffMs;
            tell(LinkEvent::SecondAgent);
            const std::string why = last_close_reason_.empty() ? std::string("close code 4009")
                                                               : loggable(last_close_reason_, 200);
            QV_LOG_ERROR(
                "SaasConnector: another agent with the same server token connected (%s) and replaced this one - two agents must not share one server token; waiting %d s before reconnecting",
                why.c_str(), int(kSecondAgentWaitMs / 1000));
            wait = kSecondAgentWaitMs;
            delay = std::min(2 * delay, kMaxBackoffMs);
        } else if (ok) {
            wait = kFirstBackoffMs;
            delay = 2 * kFirstBackoffMs;
        } else {
            wait = delay;
            delay = std::min(2 * delay, kMaxBackoffMs);
        }
        last_close_code_ = 0;
        QV_LOG_WARN("SaasConnector: disconnected, retry in %dms", int(wait));
        wait_backoff(wait);
    }
    QV_LOG_INFO("SaasConnector: stopped");
}

void SaasConnector::wait_backoff(int64_t ms) {
    const int64_t start = clock_.now_ms();
    while (running_.load()) {
        const int64_t left = ms - (clock_.now_ms() - start);
        if (left <= 0) return;
        clock_.sleep_ms(std::min(left, kBackoffStepMs));
    }
}

bool SaasConnector::connect_and_run() {
    Transport transport("SaasConnector");
    ws::MessageReader reader;
    publish_transport(&transport);
    // stop() sets running_ before it looks for a transport: one of the two sees the other.
    const bool up = running_.load() && transport.open(config_.host, config_.port, config_.tls) &&
                    ws_handshake(transport, reader);
    // The handshake's last read may have carried a first frame.
    clear_vector_registers();
    wipe_stack_below(kStackWipeBytes);
    if (!up) {
        publish_transport(nullptr);
        transport.close();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        local_address_ = transport.local_address();
    }
    connected_.store(true);
    QV_LOG_INFO("SaasConnector: WebSocket connected");
    tell(LinkEvent::Up);
    last_rx_ms_ = clock_.now_ms();
    last_byte_real_ms_ = monotonic_ms();
    backend_pings_seen_ = false;
    last_close_code_ = 0;
    last_close_reason_.clear();
    drops_.reset();
    binary_told_ = false;
    close_sent_ = false;
    queue_resends();

    int64_t last_heartbeat = clock_.now_ms();
    uint16_t close_code = 0;  // a close frame the agent sends when it ends the connection
    while (running_.load()) {
        if (!send_queued(transport)) {
            connection_lost("while sending: " + transport.failure());
            break;
        }
        if (clock_.now_ms() - last_heartbeat >= kHeartbeatMs) {
            do_heartbeat();
            last_heartbeat = clock_.now_ms();
        }
        const int64_t silent = clock_.now_ms() - last_rx_ms_;
        if (backend_pings_seen_ && silent >= kWatchdogMs) {
            QV_LOG_WARN(
                "SaasConnector: nothing received for %lld ms although the backend pings - closing to reconnect",
                (long long)silent);
            close_code = kCloseNormal;
            break;
        }
        const bool open = receive(transport, reader);
        // What was read may have been a prepare_session: its text and key went through the
        // vector registers (TLS decryption, copies, the lift and the decoding), and the thread
        // sleeps next in poll with them saved in its state.
        clear_vector_registers();
        wipe_stack_below(kStackWipeBytes);  // and its parsing and log lines left copies on the stack
        if (!open) break;
        drops_.flush(clock_.now_ms(), false,
                     [this](DropNotices::Kind kind, const std::string& count) { tell_not_shown(kind, count); });
    }
    drops_.flush(clock_.now_ms(), true,
                 [this](DropNotices::Kind kind, const std::string& count) { tell_not_shown(kind, count); });
    if (!close_sent_) {  // no data may follow a close frame
        if (!running_.load()) close_code = kCloseGoingAway;
        if (send_queued(transport) && close_code != 0) send_close(transport, close_code, "");
    }
    connected_.store(false);
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        local_address_.clear();
    }
    // Still published: stop() may cut the wait for the platform's side of the close.
    if (close_sent_) {
        transport.close_after_peer(kPeerCloseWaitMs);
        clear_vector_registers();  // what was read and dropped may have been a prepare_session
        wipe_stack_below(kStackWipeBytes);
    } else {
        transport.close();
    }
    publish_transport(nullptr);
    return true;
}

void SaasConnector::connection_lost(const std::string& why) {
    if (running_.load()) QV_LOG_WARN("SaasConnector: connection lost (%s)", why.c_str());
}

void SaasConnector::queue_resends() {
    // All three held at once, in the lock order, so that nothing queued by another thread can
    // come between the stale messages going and register (the first message of every connection).
    std::lock_guard<std::mutex> cache_lock(cache_mutex_);
    std::lock_guard<std::mutex> terminal_lock(terminal_mutex_);
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    if (!send_queue_.empty())
        QV_LOG_WARN("SaasConnector: discarding %zu stale queued messages on reconnect", send_queue_.size());
    send_queue_.clear();
    queue_overflow_told_ = false;
    send_queue_.push(SendQueue::Kind::Report, register_message(config_));
    QV_LOG_INFO("SaasConnector: sent register (gpu=%s vram=%uMB port_base=%u)", config_.gpu_model.c_str(),
                config_.gpu_vram_mb, unsigned(config_.port_base));
    if (pending_session_ready_) {
        QV_LOG_INFO("SaasConnector: re-sending cached session_ready");
        send_queue_.push(SendQueue::Kind::Report, session_ready_text_locked());
    }
    for (const auto& [key, text] : terminal_cache_) {
        QV_LOG_INFO("SaasConnector: re-sending cached terminal message (%s)", truncated(key, 200).c_str());
        send_queue_.push(SendQueue::Kind::Report, text);
    }
}

void SaasConnector::do_heartbeat() {
    HostLoad load = read_load ? read_load() : HostLoad{};
    queue(SendQueue::Kind::Droppable, heartbeat_message(load.cpu_pct, load.ram_mb_free));
}

bool SaasConnector::send_queued(Transport& transport) {
    std::deque<std::string> batch;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        batch = send_queue_.take_all();
    }
    for (const auto& text : batch)
        if (!ws_send_frame(transport, text.data(), text.size(), ws::kText))
            return false;  // the rest is dropped
    return true;
}

bool SaasConnector::ws_handshake(Transport& transport, ws::MessageReader& reader) {
    UpgradeRequest request;
    request.host_header = ws::host_header_value(config_.host, config_.port, config_.tls);
    request.agent_token = config_.agent_token;
    request.timeout_ms = kUpgradeTimeoutMs;
    request.stop = [this] { return !running_.load(); };
    const UpgradeOutcome outcome = upgrade_to_websocket(transport, request, reader);
    using Kind = UpgradeOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Accepted:
            if (outcome.frame_bytes > 0)
                QV_LOG_INFO(
                    "SaasConnector: %zu byte(s) arrived with the handshake response - kept for the frame "
                    "reader",
                    outcome.frame_bytes);
            return true;
        case Kind::TokenRefused:
            QV_LOG_ERROR("SaasConnector: WS handshake rejected: %s", outcome.head.c_str());
            tell(LinkEvent::TokenRefused);
            return false;
        case Kind::Refused:
        case Kind::NotHttp:
            QV_LOG_ERROR("SaasConnector: WS handshake rejected: %s", outcome.head.c_str());
            return false;
        case Kind::NotWebSocket: {
            const char* why = outcome.flaw == UpgradeOutcome::Flaw::NoUpgradeHeader ? "no Upgrade: websocket"
                              : outcome.flaw == UpgradeOutcome::Flaw::AcceptKeyMissing
                                  ? "Sec-WebSocket-Accept missing"
                                  : "Sec-WebSocket-Accept does not match the key";
            QV_LOG_ERROR("SaasConnector: WS handshake rejected (%s): %s", why, outcome.head.c_str());
            return false;
        }
        case Kind::NoAnswer:
            QV_LOG_WARN("SaasConnector: no complete answer to the WebSocket upgrade within %d s",
                        kUpgradeTimeoutMs / 1000);
            return false;
        case Kind::Closed:
            connection_lost("during the WebSocket upgrade" +
                            (outcome.failure.empty() ? std::string() : ": " + outcome.failure));
            return false;
        case Kind::NotSent:
            connection_lost("while sending the WebSocket upgrade: " + outcome.failure);
            return false;
        case Kind::Stopped:
            break;
    }
    return false;
}

bool SaasConnector::ws_send_frame(Transport& transport, const void* data, size_t n, uint8_t opcode) {
    std::array<uint8_t, 4> mask;
    randombytes_buf(mask.data(), mask.size());
    std::vector<uint8_t> frame;
    frame.reserve(n + 14);
    ws::append_frame(frame, opcode, {static_cast<const uint8_t*>(data), n}, mask);
    return transport.write_all(frame.data(), frame.size());
}

void SaasConnector::send_close(Transport& transport, uint16_t code, std::string_view reason) {
    std::string payload;
    if (code != 0) {
        payload.push_back(char(code >> 8));
        payload.push_back(char(code & 0xFF));
        payload += reason;
    }
    ws_send_frame(transport, payload.data(), payload.size(), ws::kClose);
    close_sent_ = true;
}

bool SaasConnector::receive(Transport& transport, ws::MessageReader& reader) {
    // Frames that came with the upgrade response are handled before the socket is asked.
    if (!drain_events(transport, reader)) return false;
    if (!transport.wait_readable(kLoopWaitMs)) {
        if (!reader.mid_frame() || monotonic_ms() - last_byte_real_ms_ < kFrameIdleMs) return true;
        connection_lost("a frame stopped arriving half-way for 5 s");
        return false;
    }
    read_buffer_.resize(kReadChunk);
    long n = transport.read_some(read_buffer_.data(), read_buffer_.size());
    if (n == 0) {
        connection_lost("closed by the platform without a close frame");
        return false;
    }
    if (n == Transport::kFailed) {
        connection_lost(transport.failure());
        return false;
    }
    if (n == Transport::kWouldBlock) return true;  // TLS bytes without application data yet
    last_byte_real_ms_ = monotonic_ms();
    reader.feed({read_buffer_.data(), size_t(n)});
    sodium_memzero(read_buffer_.data(), size_t(n));  // a prepare_session carries the master key
    return drain_events(transport, reader);
}

bool SaasConnector::drain_events(Transport& transport, ws::MessageReader& reader) {
    while (true) {
        const uint64_t frames_before = reader.frames();
        ws::Event event;
        ws::Failure failure;
        ws::Parse p = reader.next(event, failure);
        if (reader.frames() != frames_before) last_rx_ms_ = clock_.now_ms();
        if (p == ws::Parse::NeedMore) return true;
        if (p == ws::Parse::Invalid) {
            QV_LOG_ERROR("SaasConnector: %s", failure.why.c_str());
            send_close(transport, failure.close_code, "");
            return false;
        }
        switch (event.kind) {
            case ws::Event::Kind::Message:
                if (event.binary && !std::exchange(binary_told_, true))
                    QV_LOG_WARN("SaasConnector: binary WS message - read as JSON text");
                if (!event.data.empty()) handle_message(event.data);
                sodium_memzero(event.data.data(), event.data.size());  // a prepare_session holds the master key
                break;
            case ws::Event::Kind::Ping: {
                const size_t n = std::min(event.data.size(), ws::kMaxPongPayload);
                if (!ws_send_frame(transport, event.data.data(), n, ws::kPong)) {
                    connection_lost("while answering a ping: " + transport.failure());
                    return false;
                }
                break;
            }
            case ws::Event::Kind::Pong:
                break;
            case ws::Event::Kind::Close: {
                last_close_code_ = event.close_code;
                last_close_reason_ = event.data;
                QV_LOG_WARN("SaasConnector: WS close frame code=%u reason='%s'", unsigned(event.close_code),
                            loggable(event.data, 200).c_str());
                // The closing handshake: the code goes back (RFC 6455 5.5.1), except the ones that
                // may never be sent.
                const uint16_t code = event.close_code;
                const bool sendable = code >= 1000 && code != 1005 && code != 1006 && code != 1015;
                send_close(transport, sendable ? code : 0, "");
                return false;
            }
            case ws::Event::Kind::StrayContinuation:
                note_dropped_frame(DropNotices::Kind::StrayContinuation, event.opcode);
                break;
            case ws::Event::Kind::StaleFragmentDropped:
                note_dropped_frame(DropNotices::Kind::StaleFragment, event.opcode);
                break;
            case ws::Event::Kind::IgnoredOpcode:
                note_dropped_frame(DropNotices::Kind::IgnoredOpcode, event.opcode);
                break;
        }
    }
}

namespace {

std::string in_parentheses(const std::string& text) { return text.empty() ? text : " (" + text + ")"; }

}  // namespace

void SaasConnector::note_invalid_json(const std::string& text) {
    const std::optional<std::string> type = visible_string_member(text, "type");
    const std::string shown_type = type ? loggable(*type, 40) : std::string();
    std::string earlier;
    if (!drops_.admit(DropNotices::Kind::InvalidJson, clock_.now_ms(), shown_type, earlier)) return;
    const std::string what = type ? " - a '" + shown_type + "' message dropped" : std::string();
    // A broken prepare_session still carries the master key: its text stays out of the log.
    if (text.find("encryption_key") != std::string::npos)
        QV_LOG_WARN("SaasConnector: invalid JSON: (%zu bytes, withheld: it names an encryption_key)%s%s", text.size(),
                    what.c_str(), in_parentheses(earlier).c_str());
    else
        QV_LOG_WARN("SaasConnector: invalid JSON: %s%s%s", loggable(text, 80).c_str(), what.c_str(),
                    in_parentheses(earlier).c_str());
}

void SaasConnector::note_dropped_frame(DropNotices::Kind kind, uint8_t opcode) {
    std::string earlier;
    if (!drops_.admit(kind, clock_.now_ms(), "", earlier)) return;
    const std::string more = in_parentheses(earlier);
    if (kind == DropNotices::Kind::StrayContinuation)
        QV_LOG_WARN("SaasConnector: continuation with no active fragment%s", more.c_str());
    else if (kind == DropNotices::Kind::StaleFragment)
        QV_LOG_WARN("SaasConnector: new data frame mid-fragment — dropping stale fragment%s", more.c_str());
    else
        QV_LOG_DEBUG("SaasConnector: ignoring WS opcode 0x%x%s", unsigned(opcode), more.c_str());
}

void SaasConnector::tell_not_shown(DropNotices::Kind kind, const std::string& count) {
    switch (kind) {
        case DropNotices::Kind::InvalidJson:
            QV_LOG_WARN("SaasConnector: invalid JSON (%s)", count.c_str());
            break;
        case DropNotices::Kind::UnhandledType:
            QV_LOG_DEBUG("SaasConnector: unhandled message type (%s)", count.c_str());
            break;
        case DropNotices::Kind::StrayContinuation:
            QV_LOG_WARN("SaasConnector: continuation with no active fragment (%s)", count.c_str());
            break;
        case DropNotices::Kind::StaleFragment:
            QV_LOG_WARN("SaasConnector: new data frame mid-fragment — dropping stale fragment (%s)", count.c_str());
            break;
        case DropNotices::Kind::IgnoredOpcode:
        case DropNotices::Kind::kCount:
            QV_LOG_DEBUG("SaasConnector: ignoring WS opcode (%s)", count.c_str());
            break;
    }
}

void SaasConnector::handle_message(std::string& text) {
    PlatformMessage m = parse_platform_message_in_place(text);
    switch (m.kind) {
        case PlatformMessage::Kind::InvalidJson:
            note_invalid_json(text);
            break;
        case PlatformMessage::Kind::Ping:
            backend_pings_seen_ = true;
            last_rx_ms_ = clock_.now_ms();
            queue(SendQueue::Kind::Pong, kPongMessage);
            break;
        case PlatformMessage::Kind::PrepareSession:
            if (!on_prepare) break;
            QV_LOG_INFO("SaasConnector: prepare_session id=%s codec=%s res=%s fps=%u bitrate=%ukbps",
                        loggable(m.prepare.session_id, 200).c_str(), loggable(m.prepare.codec, 40).c_str(),
                        loggable(m.prepare.resolution, 40).c_str(), m.prepare.max_fps, m.prepare.bitrate_kbps);
            try {
                on_prepare(m.prepare);
            } catch (const std::exception& e) {
                QV_LOG_ERROR("SaasConnector: prepare_session error: %s", e.what());
            }
            break;
        case PlatformMessage::Kind::TerminateSession:
            if (on_terminate) on_terminate(m.session_id, m.reason);
            break;
        case PlatformMessage::Kind::Unhandled: {
            const std::string type = loggable(m.type, 80);
            std::string earlier;
            if (drops_.admit(DropNotices::Kind::UnhandledType, clock_.now_ms(), type, earlier))
                QV_LOG_DEBUG("SaasConnector: unhandled message type '%s'%s", type.c_str(),
                             in_parentheses(earlier).c_str());
            break;
        }
    }
}

}  // namespace qv
