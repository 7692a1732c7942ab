#include "core/process_flags.h"

namespace qv {

std::atomic<bool> shutdown_flag{false};
std::atomic<bool> panic_flag{false};
std::atomic<int> g_last_signal{0};

}  // namespace qv
