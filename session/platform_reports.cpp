#include "session/platform_reports.h"

#include <utility>

#include "platform/saas_connector.h"
#include "session/frame_loop.h"

namespace qv {

PlatformReports::PlatformReports(SaasConnector* connector, std::string session_id)
    : connector_(connector), session_id_(std::move(session_id)) {}

void PlatformReports::session_ready(uint16_t port_base) {
    if (!platform_session()) return;
    connector_->send_session_ready(session_id_, port_base, uint16_t(port_base + 1), uint16_t(port_base + 2));
}

void PlatformReports::session_stats(const StreamStats& stats) {
    if (!platform_session()) return;
    connector_->send_session_stats(session_id_, float(stats.fps), float(stats.bitrate_kbps), stats.rtt_ms,
                                   stats.packet_loss_pct, float(stats.uptime_s));
}

}  // namespace qv
