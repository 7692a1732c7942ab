#include "session/end_reason.h"

namespace qv {

std::string decide_end_reason(const EndFlags& flags, const std::string& loop_reason) {
    using namespace end_reason;
    if (flags.panic) return kMerchantPanic;
    if (flags.shutdown) return kShutdown;
    if (flags.end_requested) return kClientEndSession;
    if (flags.stopped_by_platform) return kSaasTerminated;
    return loop_reason.empty() ? kDisconnect : loop_reason;
}

}  // namespace qv
