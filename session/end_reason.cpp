#include "session/end_reason.h"

namespace qv {

std::string decide_end_reason(const EndFlags& flags, const std::string& loop_reason) {
    if (flags.panic) return "merchant_panic";
    if (flags.shutdown) return "shutdown";
    if (flags.end_requested) return "client_end_session";
    if (flags.stopped_by_platform) return "saas_terminated";
    return loop_reason.empty() ? "disconnect" : loop_reason;
}

}  // namespace qv
