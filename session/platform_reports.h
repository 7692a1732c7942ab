#pragma once
// What a platform session tells the backend through the connector: readiness and statistics.
// Outside a platform session (no connector or no session id) nothing is sent.
#include <cstdint>
#include <string>

namespace qv {

class SaasConnector;
struct StreamStats;

class PlatformReports {
public:
    PlatformReports(SaasConnector* connector, std::string session_id);

    bool platform_session() const { return connector_ != nullptr && !session_id_.empty(); }
    void session_ready(uint16_t port_base);
    void session_stats(const StreamStats& stats);

private:
    SaasConnector* connector_;
    std::string session_id_;
};

}  // namespace qv
