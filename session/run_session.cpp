
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "audio/audio_stream.h"
#include "capture/capture.h"
#include "capture/portal_capture.h"
#include "capture/x11_capture.h"
#include "control/tcp_control_server.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/process_flags.h"
#include "core/vector_registers.h"
#include "encode/video_encoder.h"
#include "input/input_receiver.h"
#include "net/encryption.h"
#include "net/packetizer.h"
#include "net/udp_sender.h"
#include "session/board_updates.h"
#include "session/capture_choice.h"
#include "session/end_reason.h"
#include "session/feedback_handler.h"
#include "session/frame_loop.h"
#include "session/link_memory.h"
#include "session/platform_reports.h"
#include "session/rfi_policy.h"
#include "session/session.h"
#include "session/session_audio.h"
#include "session/session_control.h"
#include "session/session_ports.h"
#include "session/stream_settings.h"

namespace qv {
namespace {

constexpr size_t kSessionKeySize = 32;
constexpr int kProbeWaitS = 5;

// One session's objects, set up and torn down in a fixed order on the caller's thread.
// Declaration order matters for destruction: what the callbacks touch outlives them.
class Session {
public:
    Session(const SessionSettings& settings, const std::string& session_id, SaasConnector* connector,
            const SecretBytes& master_key, const std::string& expected_token_sha256,
            const std::atomic<bool>* stop_flag, std::atomic<uint32_t>* duration_out,
            const StreamCeilings& ceilings, LinkMemory* link_memory)
        : settings_(settings),
          ceilings_(ceilings),
          link_memory_(link_memory),
          stop_flag_(stop_flag),
          duration_out_(duration_out),
          reports_(connector, session_id),
          rfi_policy_(settings.media_rfi),
          feedback_(control_, rfi_policy_, feedback_counters_) {
        audio_.parity_enabled.store(settings.audio.enabled && settings.audio.parity);
        server_.master_key = master_key;
        clear_vector_registers();  // the copy went through them; this thread waits next for a launcher
        server_.expected_token_sha256 = expected_token_sha256;
        server_.agent_caps = rfi::kAgentCaps;  // nothing offered, so nothing is ever granted
    }

    std::string run();

private:
    uint16_t port(int offset) const { return uint16_t(settings_.port_base + offset); }
    bool stop_requested() const { return shutdown_flag.load() || (stop_flag_ && stop_flag_->load()); }
    std::function<bool()> stop_predicate() {
        return [this] { return stop_requested(); };
    }
    // Whatever ends the frame loop: a set-up wait that sees it ends too.
    bool ending() const {
        return shutdown_flag.load() || control_.end_requested.load() || panic_flag.load() ||
               (stop_flag_ && stop_flag_->load());
    }
    EndFlags end_flags() const;

    std::optional<std::string> check_ports();
    // The control port could not be bound: the screen is told when another program holds it.
    std::string control_bind_failed();
    std::optional<std::string> handshake();
    std::optional<std::string> open_video_sender();
    void open_audio();
    std::optional<std::string> start_input();
    void install_control_callbacks();
    void install_feedback();
    void gate_reference_invalidation();
    std::optional<std::string> start_capture();
    std::optional<std::string> start_encoder();
    std::optional<std::string> install_video_key();
    void announce_stream();
    void update_board_for_stream();
    std::string hold_for_reconnect();
    std::string finish(const std::string& loop_reason, const FrameLoop& loop, int64_t start_ns);
    // Failed set-up after the senders exist: audio, input, senders, control server.
    void release_transport();

    const SessionSettings& settings_;
    const StreamCeilings ceilings_;
    LinkMemory* link_memory_;
    uint32_t remembered_kbps_ = 0;  // what the link to this launcher carried last time
    uint32_t start_kbps_ = 0;       // the adaptive bitrate's first
    const std::atomic<bool>* stop_flag_;
    std::atomic<uint32_t>* duration_out_;
    PlatformReports reports_;

    SessionControl control_;
    RfiPolicy rfi_policy_;
    FeedbackCounters feedback_counters_;
    FeedbackHandler feedback_;
    UdpSender video_sender_;
    UdpSender audio_sender_;
    AudioStream audio_;
    InputReceiver input_;
    TcpControlServer server_;
    std::unique_ptr<ICapture> capture_;
    VideoEncoder encoder_;
    Encryption video_encryption_;
    Packetizer packetizer_;

    std::string destination_;
    StreamSettings stream_;
    bool capture_degraded_ = false;
};

// Before any launcher is let in: a player who passed the handshake must not then meet a port
// another program holds.
std::optional<std::string> Session::check_ports() {
    const auto unusable = first_unusable_session_port(settings_);
    if (!unusable) return std::nullopt;
    QV_LOG_WARN("Session: %s — no launcher is let in", describe_unusable_port(*unusable).c_str());
    return bind_failed_reason(unusable->port.port);
}

std::string Session::control_bind_failed() {
    board_bind_failed(port(3), server_.bind_error);
    return bind_failed_reason(port(3));
}

std::optional<std::string> Session::handshake() {
    // Standalone, the agent waits for its launcher as long as it runs: a wait nobody answered is
    // no failed session. A rented PC gives the player the server's default time.
    const bool standalone = settings_.standalone;
    server_.on_token_refused = [](TcpControlServer::TokenRefusal why) {
        board_launcher_refused(why == TcpControlServer::TokenRefusal::Mismatch);
    };
    const bool accepted = server_.accept_and_handshake(port(3), stop_predicate(),
                                                       standalone ? TcpControlServer::kUntilStopped : 0);
    clear_vector_registers();  // the session keys were derived from the master key here
    if (!accepted) {
        if (server_.last_error == "BIND_FAILED") return control_bind_failed();
        if (standalone && server_.stopped_while_idle()) return decide_end_reason(end_flags(), "");
        return end_reason::kHandshakeFailedPrefix + server_.last_error;
    }
    destination_ = server_.remote_address();
    if (destination_.empty()) {
        QV_LOG_ERROR("Session: no UDP destination (no TCP peer?) — aborting");
        server_.close();
        return end_reason::kNoUdpDestination;
    }
    QV_LOG_INFO("Session start: dest=%s codec=%d %dx%d@%dfps %dkbps", destination_.c_str(), server_.codec,
                server_.width, server_.height, server_.fps, server_.bitrate);
    board_launcher_joined();
    return std::nullopt;
}

std::optional<std::string> Session::open_video_sender() {
    if (!video_sender_.open(destination_, port(0), port(4))) {
        board_bind_failed(port(4), video_sender_.bind_error());
        server_.close();
        if (probe_port(SocketKind::Udp, port(4)).state != PortState::Free) return bind_failed_reason(port(4));
        return end_reason::kUdpOpenFailed;
    }
    if (!server_.keys.video.empty())
        video_sender_.set_probe_token(server_.keys.video.data(), server_.keys.video.size());
    video_sender_.start_probe_listener();
    return std::nullopt;
}

void Session::open_audio() {
    if (!settings_.audio.enabled) {
        if (settings_.audio.parity) QV_LOG_WARN("Session: --audio-parity ignored without --audio");
        return;
    }
    if (!audio_sender_.open(destination_, port(1), port(5))) {
        board_bind_failed(port(5), audio_sender_.bind_error());
        QV_LOG_WARN("Session: audio sender open failed — continuing video-only");
    } else {
        if (!server_.keys.audio.empty())
            audio_sender_.set_probe_token(server_.keys.audio.data(), server_.keys.audio.size());
        audio_sender_.start_probe_listener();
    }
    if (settings_.audio.parity)
        QV_LOG_INFO(
            "Session: P6 audio parity enabled (4 data + 2 repairs per block; launcher needs --audio-parity too)");
    start_session_audio(audio_, audio_sender_, server_.keys.audio);
}

std::optional<std::string> Session::start_input() {
    if (!settings_.input || server_.keys.input.empty()) return std::nullopt;
    if (!input_.set_key(server_.keys.input.data(), server_.keys.input.size())) return std::nullopt;
    if (input_.start(port(2))) return std::nullopt;
    // Without its port the player can neither type nor report losses: not a session to run.
    const PortState state = probe_port(SocketKind::Udp, port(2)).state;
    if (state == PortState::Free) return std::nullopt;
    if (state == PortState::Taken) board_port_taken(port(2));
    return bind_failed_reason(port(2));
}

void Session::install_control_callbacks() {
    server_.on_control = [this](const std::string& name) {
        if (name == "request_idr") {
            request_keyframe(control_, monotonic_us());
        } else if (name == "end_session") {
            QV_LOG_INFO("Session: launcher requested end_session");
            control_.end_requested.store(true);
        }
    };
    server_.on_settings = [this](const SettingsChange& change) {
        if (change.bitrate <= 0) return;
        QV_LOG_INFO("Session: set_settings bitrate=%dkbps", change.bitrate);
        // The same limits as the handshake's: the encoder and the pacing budget follow it.
        control_.pending_bitrate_kbps.store(bitrate_within(clamp_bitrate_kbps(change.bitrate), ceilings_));
    };
    server_.on_stats = [this](const ClientStats& stats) {
        accept_launcher_stats(control_, stats.rtt_ms, stats.packet_loss_pct, monotonic_us());
    };
}

void Session::install_feedback() {
    if (rfi_policy_.enabled())
        QV_LOG_INFO(
            "Session: P5 RFI handling on (granted caps=0x%x); media wire is unchanged unless a certified backend grants CAP_RFI",
            server_.granted_caps);
    input_.set_feedback_callback([this](const InputPacket& packet) { feedback_.handle(packet); });
}

void Session::gate_reference_invalidation() {
    // No encoder backend here can invalidate references; every request takes the IDR path.
    rfi_policy_.apply_backend_gate(kEncoderInvalidatesReferences);
    if (rfi_policy_.enabled())
        QV_LOG_WARN(
            "Session: P5 RFI enabled but the active backend has no reference invalidation — CAP_RFI answers 0, the IDR path is unchanged");
}

std::optional<std::string> Session::start_capture() {
    uint32_t hint_width = uint32_t(std::max(server_.width, 0));
    uint32_t hint_height = uint32_t(std::max(server_.height, 0));
    // The portal's dialog may wait for minutes: a platform stop ends that wait as well.
    // A stopped X server never answers: its set-up waits end with the session as well.
    auto factory = [this](const std::string& mode, const std::string& display, uint32_t w, uint32_t h) {
        auto capture = make_capture(mode, display, w, h);
        if (auto* portal = dynamic_cast<PortalCapture*>(capture.get()))
            portal->set_stop_predicate(stop_predicate());
        if (auto* x11 = dynamic_cast<X11Capture*>(capture.get()))
            x11->set_stop_predicate([this] { return ending(); });
        return capture;
    };
    const CaptureSettings& wanted = settings_.capture;
    capture_ = open_capture(wanted.mode, wanted.display, hint_width, hint_height, factory, &capture_degraded_,
                            [this] { return ending(); });
    if (capture_) return std::nullopt;
    if (ending()) {
        // Not a capture fault: the session was stopped while its capture was being set up.
        release_transport();
        return decide_end_reason(end_flags(), "");
    }
    QV_LOG_ERROR("Session: capture init failed (%s)", settings_.capture.mode.c_str());
    board_capture_failed();
    release_transport();
    return end_reason::kCaptureFailed;
}

std::optional<std::string> Session::start_encoder() {
    stream_ =
        choose_stream_settings(server_.codec, server_.width, server_.height, server_.fps, server_.bitrate);
    if (stream_.av1_refused) QV_LOG_WARN("Session: launcher asked for AV1 — not supported here, using H.264");
    std::string lowered;
    stream_ = within_ceilings(stream_, ceilings_, lowered);
    if (!lowered.empty()) QV_LOG_INFO("Session: the platform's constraints lower the launcher's request: %s", lowered.c_str());
    EncoderSettings settings;
    settings.codec = uint32_t(stream_.codec);
    settings.backend = uint32_t(settings_.encoder);
    settings.rate_control = uint32_t(settings_.rate_control);
    settings.width = stream_.width;
    settings.height = stream_.height;
    settings.fps = stream_.fps;
    settings.bitrate_kbps = stream_.bitrate_kbps;
    if (settings_.adaptive_bitrate) {
        // The encoder opens at the adaptive bitrate's start, so no backend pays for a change at once.
        remembered_kbps_ = link_memory_ ? link_memory_->recall(destination_, monotonic_us()) : 0;
        start_kbps_ = BitrateController::start_kbps_for(stream_.bitrate_kbps, remembered_kbps_);
        settings.bitrate_kbps = start_kbps_;
    }
    if (encoder_.init(settings)) return std::nullopt;
    QV_LOG_ERROR("Session: no usable encoder for %s", codec_label(stream_.codec));
    board_encoder_failed();
    capture_->shutdown();
    release_transport();
    encoder_.shutdown();
    return end_reason::kEncoderFailed;
}

std::optional<std::string> Session::install_video_key() {
    const auto& key = server_.keys.video;
    if (!key.empty() && video_encryption_.set_key(key.data(), key.size())) return std::nullopt;
    QV_LOG_ERROR("Session: no video session key — refusing to stream");
    encoder_.shutdown();
    capture_->shutdown();
    release_transport();
    return end_reason::kNoVideoKey;
}

void Session::release_transport() {
    audio_.stop();
    input_.stop();
    video_sender_.close();
    audio_sender_.close();
    server_.close();
}

void Session::announce_stream() {
    video_sender_.set_pacing_rate((settings_.adaptive_bitrate ? start_kbps_ : stream_.bitrate_kbps) * 1500u);
    QV_LOG_INFO("Streaming: %s %ux%u@%ufps %ukbps → %s:%u (encoder=%s)", codec_label(stream_.codec),
                stream_.width, stream_.height, stream_.fps, stream_.bitrate_kbps, destination_.c_str(),
                unsigned(settings_.port_base), encoder_.encoder_name().c_str());
    if (settings_.adaptive_bitrate)
        QV_LOG_INFO("Session: adaptive bitrate on — %u kbps (the launcher's) is the ceiling, %u kbps the floor; starting at %u kbps (%s)",
                    stream_.bitrate_kbps, BitrateController(stream_.bitrate_kbps, 0).floor_kbps(), start_kbps_,
                    remembered_kbps_ > 0 ? "what this launcher's link carried last time" : "a safe share of the ceiling");
    update_board_for_stream();
}

void Session::update_board_for_stream() {
    StreamOnBoard stream;
    stream.encoder_label = encoder_.backend_label();
    stream.codec = stream_.codec;
    stream.width = stream_.width;
    stream.height = stream_.height;
    stream.fps = stream_.fps;
    stream.capture_degraded = capture_degraded_;
    if (settings_.adaptive_bitrate) stream.adaptive_bitrate_kbps = start_kbps_;
    board_stream_started(stream);
}

std::string Session::hold_for_reconnect() {
    const int grace = int(settings_.reconnect_grace_s);
    QV_LOG_INFO("Session: launcher lost — holding the session for up to %ds", grace);
    board_player_dropped(grace);
    server_.close();
    const bool accepted = server_.accept_and_handshake(port(3), stop_predicate(), grace);
    clear_vector_registers();  // new session keys, derived from the master key
    if (!accepted) {
        if (server_.last_error == "BIND_FAILED") return control_bind_failed();
        QV_LOG_WARN("Session: no reconnect within %ds — ending", grace);
        return end_reason::kDisconnectTimeout;
    }
    const auto& video_key = server_.keys.video;
    if (video_key.size() != kSessionKeySize ||
        !video_encryption_.set_key(video_key.data(), video_key.size())) {
        QV_LOG_ERROR("Session: cannot install new video key after reconnect");
        return end_reason::kReconnectKeyError;
    }
    restart_session_audio(audio_, audio_sender_, server_.keys.audio, settings_.audio.enabled);
    input_.stop();
    if (auto failed = start_input()) return *failed;
    server_.start_async_read();
    QV_LOG_INFO("Session: launcher reconnected — resuming with an IDR");
    board_player_back();
    return "";
}

EndFlags Session::end_flags() const {
    EndFlags flags;
    flags.panic = panic_flag.load();
    flags.shutdown = shutdown_flag.load();
    flags.end_requested = control_.end_requested.load();
    flags.stopped_by_platform = stop_flag_ && stop_flag_->load();
    return flags;
}

std::string Session::finish(const std::string& loop_reason, const FrameLoop& loop, int64_t start_ns) {
    std::string reason = decide_end_reason(end_flags(), loop_reason);
    if (link_memory_ && loop.carried_kbps() > 0) link_memory_->remember(destination_, loop.carried_kbps(), monotonic_us());

    int64_t duration_s = (monotonic_ns() - start_ns) / 1'000'000'000;
    if (duration_out_) duration_out_->store(uint32_t(duration_s));
    QV_LOG_INFO(
        "Session end (%s): %llu frames in %llds, UDP %llu pkts / %llu B, pacing sleeps=%llu overruns=%llu",
        reason.c_str(), (unsigned long long)loop.frames_sent(), (long long)duration_s,
        (unsigned long long)video_sender_.packets_sent(), (unsigned long long)video_sender_.bytes_sent(),
        (unsigned long long)video_sender_.pacing_sleeps(),
        (unsigned long long)video_sender_.pacing_overruns());
    QV_LOG_INFO(
        "Session end: media feedback %llu packet(s), %llu forced keyframe(s), %llu request(s) answered by a keyframe already in flight",
        (unsigned long long)input_.feedback(), (unsigned long long)loop.forced_keyframes(),
        (unsigned long long)control_.idr_answered_in_flight.load());
    loop.log_time_split();
    loop.log_bitrate_summary();
    if (rfi_policy_.enabled()) {
        bool supported = rfi_policy_.backend_supports();
        QV_LOG_INFO("Session end: P5 RFI requests=%llu valid=%llu idr_fallbacks=%llu supported=%d — %s",
                    (unsigned long long)feedback_counters_.requests.load(),
                    (unsigned long long)feedback_counters_.valid.load(),
                    (unsigned long long)feedback_counters_.idr_fallbacks.load(), supported ? 1 : 0,
                    supported ? "recovery frames active" : "no reference invalidation API; IDR path");
    }

    input_.stop();
    encoder_.shutdown();
    capture_->shutdown();
    video_sender_.close();
    audio_.stop();
    audio_sender_.close();
    server_.close();
    return reason;
}

std::string Session::run() {
    if (auto failed = check_ports()) return *failed;
    if (auto failed = handshake()) return *failed;
    if (auto failed = open_video_sender()) return *failed;
    open_audio();
    if (auto failed = start_input()) {
        release_transport();
        return *failed;
    }
    install_control_callbacks();
    install_feedback();
    server_.start_async_read();
    if (auto failed = start_capture()) return *failed;
    if (auto failed = start_encoder()) return *failed;
    gate_reference_invalidation();
    if (auto failed = install_video_key()) return *failed;
    // Repair for every frame: a lost datagram the launcher cannot rebuild costs a key frame.
    packetizer_.set_repair_frames(RepairFrames::Every);
    video_sender_.wait_for_probe(kProbeWaitS, stop_predicate());
    reports_.session_ready(settings_.port_base);

    const int64_t start_ns = monotonic_ns();
    announce_stream();

    FrameLoopHooks hooks;
    hooks.should_end = [this] { return ending(); };
    hooks.launcher_connected = [this] { return server_.is_connected(); };
    if (settings_.reconnect_grace_s > 0) hooks.hold_for_reconnect = [this] { return hold_for_reconnect(); };
    if (reports_.platform_session())
        hooks.report_stats = [this](const StreamStats& stats) { reports_.session_stats(stats); };
    FrameLoop loop({*capture_, encoder_, packetizer_, video_encryption_, video_sender_, control_},
                   std::move(hooks), stream_.fps, stream_.bitrate_kbps, start_ns, settings_.adaptive_bitrate,
                   start_kbps_);
    loop.set_picture(stream_.width, stream_.height);
    // A timing run asks for each frame's stage times (docs/development.md, session_bench).
    if (const char* stage_log = std::getenv("QV_STAGE_LOG"); stage_log && *stage_log)
        loop.open_stage_log(stage_log);
    std::string loop_reason = loop.run();
    return finish(loop_reason, loop, start_ns);
}

}  // namespace

std::string run_session(const SessionSettings& settings, const std::string& session_id,
                        SaasConnector* connector, const SecretBytes& master_key,
                        const std::string& expected_token_sha256, const std::atomic<bool>* stop_flag,
                        std::atomic<uint32_t>* duration_out, const StreamCeilings& ceilings,
                        LinkMemory* link_memory) {
    auto session = std::make_unique<Session>(settings, session_id, connector, master_key,
                                             expected_token_sha256, stop_flag, duration_out, ceilings, link_memory);
    return session->run();
}

}  // namespace qv
