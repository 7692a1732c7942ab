#include "session/rfi_policy.h"

namespace qv {

void RfiPolicy::apply_backend_gate(bool backend_supports) {
    std::lock_guard<std::mutex> lock(mutex_);
    backend_supports_ = backend_supports;
}

bool RfiPolicy::take_fallback(int64_t now_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_fallback_us_ != 0 && now_us - last_fallback_us_ < int64_t(kFallbackIntervalUs)) return false;
    last_fallback_us_ = now_us;
    return true;
}

bool RfiPolicy::backend_supports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backend_supports_;
}

}  // namespace qv
