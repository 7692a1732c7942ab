#pragma once
// The two mode loops; each returns the exit code once shutdown_flag ends it.
#include <chrono>

#include "core/options.h"

namespace qv {

int run_standalone_mode(const Options& options);
int run_platform_mode(const Options& options);

// Sleeps up to `total`, waking every 200 ms to look at shutdown_flag; true when it is set.
bool wait_for_shutdown(std::chrono::milliseconds total);

}  // namespace qv
