#pragma once
// The two mode loops; each returns the exit code once shutdown_flag ends it.
#include <chrono>

#include "app/agent_settings.h"

namespace qv {

int run_standalone_mode(const AgentSettings& settings);
int run_platform_mode(const AgentSettings& settings);

// Sleeps up to `total`, waking every 200 ms to look at shutdown_flag; true when it is set.
bool wait_for_shutdown(std::chrono::milliseconds total);

}  // namespace qv
