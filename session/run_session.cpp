#include <chrono>
#include <thread>

#include "core/log.h"
#include "core/process_flags.h"
#include "session/session.h"

namespace qv {

// Placeholder until the streaming pipeline is wired: holds the turn without spinning.
std::string run_session(const Options&, const std::string&, SaasConnector*, const std::vector<uint8_t>&,
                        const std::string&, const std::atomic<bool>* stop_flag,
                        std::atomic<uint32_t>* duration_out) {
    QV_LOG_ERROR("Session: streaming is not built yet - waiting for the stop signal");
    while (!shutdown_flag.load() && !(stop_flag && stop_flag->load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (duration_out) duration_out->store(0);
    return "shutdown";
}

}  // namespace qv
