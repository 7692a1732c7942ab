#include "session/platform_reports.h"

#include <utility>

#include "core/log.h"
#include "session/frame_loop.h"

#if __has_include("platform/saas_connector.h")
#include "platform/saas_connector.h"
#define QV_HAVE_SAAS_CONNECTOR 1
#endif

namespace qv {

PlatformReports::PlatformReports(SaasConnector* connector, std::string session_id)
    : connector_(connector), session_id_(std::move(session_id)) {}

void PlatformReports::session_ready(uint16_t port_base) {
    if (!platform_session()) return;
#ifdef QV_HAVE_SAAS_CONNECTOR
    connector_->send_session_ready(session_id_, "0.0.0.0", port_base, uint16_t(port_base + 1),
                                   uint16_t(port_base + 2));
#else
    (void)port_base;
    say_unavailable_once();
#endif
}

void PlatformReports::session_stats(const StreamStats& stats) {
    if (!platform_session()) return;
#ifdef QV_HAVE_SAAS_CONNECTOR
    connector_->send_session_stats(session_id_, stats.fps, stats.bitrate_kbps, stats.rtt_ms,
                                   stats.packet_loss_pct, stats.uptime_s);
#else
    (void)stats;
    say_unavailable_once();
#endif
}

void PlatformReports::say_unavailable_once() {
    if (std::exchange(told_unavailable_, true)) return;
    QV_LOG_WARN(
        "Session: platform reports are not available in this build — session_ready/session_stats not sent");
}

}  // namespace qv
