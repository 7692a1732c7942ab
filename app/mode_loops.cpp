#include "app/mode_loops.h"

#include <sodium.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/pending_session.h"
#include "app/saas_url.h"
#include "app/startup.h"
#include "core/log.h"
#include "core/process_flags.h"
#include "session/session.h"
#include "tui/board.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// What the main thread needs of a prepare_session request.
struct SessionRequest {
    std::string session_id;
    std::vector<uint8_t> master_key;
    std::string session_token_sha256;
};

void mark_board_rented() {
    tui::Board& b = tui::board();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.state.codec.clear();
    b.state.session_start = 0;
    b.state.width = b.state.height = b.state.fps = 0;
    b.state.route = tui::Route::None;
    b.state.session = tui::SessionState::Connecting;
    b.state.bitrate_mbps = b.state.latency_ms = b.state.loss_pct = -1.0;
    b.push_locked(tui::EventKind::Rented, 0);
    b.changed_locked();
}

void run_platform_session(const Options& options, SessionRequest& request,
                          PendingSession<SessionRequest>& pending) {
    if (request.session_id.empty()) {
        QV_LOG_ERROR("SaaS: prepare_session without session_id — ignoring");
        return;
    }
    mark_board_rented();
    std::atomic<uint32_t> duration{0};
    std::string reason = run_session(options, request.session_id, nullptr, request.master_key,
                                     request.session_token_sha256, &pending.terminate_requested, &duration);
    QV_LOG_INFO("SaaS: session %s ended: %s (the platform connector is not available in this build)",
                request.session_id.c_str(), reason.c_str());
    sodium_memzero(request.master_key.data(), request.master_key.size());
    tui::board().session_ended(false, duration.load());
    QV_LOG_INFO("SaaS: waiting for next prepare_session...");
}

}  // namespace

bool wait_for_shutdown(std::chrono::milliseconds total) {
    const auto deadline = std::chrono::steady_clock::now() + total;
    while (!shutdown_flag.load()) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0ms) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 200ms));
    }
    return true;
}

int run_standalone_mode(const Options& options) {
    mark_board_standalone();
    while (!shutdown_flag.load()) {
        const auto started = std::chrono::steady_clock::now();
        std::atomic<uint32_t> duration{0};
        std::string reason = run_session(options, "", nullptr, {}, options.token_sha256, nullptr, &duration);
        QV_LOG_INFO("Standalone session ended: %s", reason.c_str());
        tui::board().session_ended(false, duration.load());
        if (shutdown_flag.load()) break;
        QV_LOG_INFO("Listening for next launcher...");
        // A turn that fails at once (control port taken, say) would otherwise repeat in a
        // tight loop, two log lines each time.
        if (std::chrono::steady_clock::now() - started < 1s) wait_for_shutdown(1s);
    }
    QV_LOG_INFO("quovia-agent stopped (signal=%d)", g_last_signal.load());
    return 0;
}

int run_platform_mode(const Options& options) {
    SaasEndpoint endpoint = parse_saas_url(options.saas_url);
    if (!endpoint.ok) {
        QV_LOG_ERROR("%s", endpoint.error.c_str());
        return 2;
    }
    if (options.token.empty()) QV_LOG_WARN("No --token given — SaaS will likely reject the registration");
    QV_LOG_INFO("sysinfo: host detection is not available in this build");
    if (endpoint.tls)
        QV_LOG_INFO("SaaS: wss://%s:%u (OpenSSL TLS)", endpoint.host.c_str(), unsigned(endpoint.port));
    else
        QV_LOG_WARN("SaaS: ws://%s:%u — PLAINTEXT WebSocket (no TLS)", endpoint.host.c_str(),
                    unsigned(endpoint.port));

    // The connector's two callbacks land here: offer() for prepare_session,
    // request_terminate() for terminate_session.
    PendingSession<SessionRequest> pending;
    QV_LOG_WARN("SaaS: the platform connector is not available in this build - no session will arrive");

    while (!shutdown_flag.load()) {
        std::optional<SessionRequest> request = pending.take(2s, shutdown_flag);
        if (!request) continue;
        run_platform_session(options, *request, pending);
    }
    QV_LOG_INFO("quovia-agent stopped");
    return 0;
}

}  // namespace qv
