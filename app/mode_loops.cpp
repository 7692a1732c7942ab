#include "app/mode_loops.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "app/board_reports.h"
#include "app/pending_session.h"
#include "app/platform_config.h"
#include "app/saas_url.h"
#include "app/startup.h"
#include "core/log.h"
#include "core/process_flags.h"
#include "platform/platform_messages.h"
#include "platform/saas_connector.h"
#include "platform/transport.h"
#include "session/link_memory.h"
#include "session/session.h"
#include "session/session_ports.h"
#include "session/stream_settings.h"
#include "sysinfo/system_info.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The allocator keeps the busiest session's heap for reuse; an agent that idles between
// rentals for months hands it back to the system after every session instead.
void return_session_memory() { malloc_trim(0); }

// Called on the connector thread: only hand the request over, never wait on the session.
void install_connector_callbacks(SaasConnector& connector, PendingSession<PrepareSessionParams>& pending) {
    connector.on_prepare = [&pending](const PrepareSessionParams& params) { pending.offer(params); };
    connector.on_terminate = [&pending, &connector](const std::string& session_id, const std::string& reason) {
        QV_LOG_WARN("SaaS terminate_session %s (%s)", connector.loggable(session_id, 200).c_str(),
                    connector.loggable(reason, 200).c_str());
        pending.request_terminate(session_id);
    };
    connector.read_load = [] { return HostLoad{cpu_usage_pct(), ram_free_mb()}; };
    connector.on_link = report_platform_link;
}

void run_platform_session(const SessionSettings& settings, const PrepareSessionParams& request,
                          SaasConnector& connector, PendingSession<PrepareSessionParams>& pending,
                          LinkMemory& links) {
    if (request.session_id.empty()) {
        QV_LOG_ERROR("SaaS: prepare_session without session_id — ignoring");
        return;
    }
    mark_board_rented();
    std::atomic<uint32_t> duration{0};
    const auto& given = request.constraints_given;
    const StreamCeilings ceilings =
        stream_ceilings(given.codec ? request.codec : "hevc", given.resolution ? request.resolution : "",
                        given.max_fps ? request.max_fps : 0, given.bitrate_kbps ? request.bitrate_kbps : 0);
    std::string reason =
        run_session(settings, request.session_id, &connector, request.encryption_key,
                    request.session_token_sha256, &pending.terminate_requested, &duration, ceilings, &links);
    connector.send_session_ended(request.session_id, reason, duration.load());
    mark_board_session_ended(duration.load());
    return_session_memory();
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

int run_standalone_mode(const AgentSettings& settings) {
    mark_board_standalone();
    PortRetryWait port_wait;
    LinkMemory links;
    while (!shutdown_flag.load()) {
        const auto started = std::chrono::steady_clock::now();
        std::atomic<uint32_t> duration{0};
        std::string reason = run_session(settings.session, "", nullptr, {}, settings.standalone_token_sha256,
                                         nullptr, &duration, {}, &links);
        QV_LOG_INFO("Standalone session ended: %s", reason.c_str());
        mark_board_session_ended(duration.load());
        return_session_memory();
        if (shutdown_flag.load()) break;
        if (is_bind_failure(reason)) {
            const int wait_s = port_wait.next_s();
            QV_LOG_INFO("Ports: trying again in %d s", wait_s);
            wait_for_shutdown(std::chrono::seconds(wait_s));
            continue;
        }
        port_wait.reset();
        QV_LOG_INFO("Listening for next launcher...");
        // A turn that fails at once (control port taken, say) would otherwise repeat in a
        // tight loop, two log lines each time.
        if (std::chrono::steady_clock::now() - started < 1s) wait_for_shutdown(1s);
    }
    QV_LOG_INFO("quovia-agent stopped (signal=%d)", g_last_signal.load());
    return 0;
}

int run_platform_mode(const AgentSettings& settings) {
    SaasEndpoint endpoint = parse_saas_url(settings.platform.url);
    if (!endpoint.ok) {
        QV_LOG_ERROR("%s", endpoint.error.c_str());
        return 2;
    }
    if (settings.platform.token.empty())
        QV_LOG_WARN("No --token given — SaaS will likely reject the registration");
    const SystemInfo host = detect_system_info();
    SaasConfig config = make_saas_config(settings.platform, endpoint, host);
    set_board_gpu(host.gpu_model);
    const std::string where = endpoint_text(endpoint.host, endpoint.port);
    if (endpoint.tls)
        QV_LOG_INFO("SaaS: wss://%s (OpenSSL TLS)", where.c_str());
    else
        QV_LOG_WARN("SaaS: ws://%s — PLAINTEXT WebSocket (no TLS)", where.c_str());

    PendingSession<PrepareSessionParams> pending;
    LinkMemory links;
    SaasConnector connector(std::move(config));
    install_connector_callbacks(connector, pending);
    connector.start();
    QV_LOG_INFO("SaaS mode: waiting for prepare_session...");

    while (!shutdown_flag.load()) {
        std::optional<PrepareSessionParams> request = pending.take(2s, shutdown_flag);
        if (!request) continue;
        run_platform_session(settings.session, *request, connector, pending, links);
    }
    connector.stop();
    QV_LOG_INFO("quovia-agent stopped");
    return 0;
}

}  // namespace qv
