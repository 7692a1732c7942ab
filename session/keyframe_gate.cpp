#include "session/keyframe_gate.h"

namespace qv {

bool KeyframeGate::poll(bool requested, int64_t now_ns) {
    pending_ = pending_ || requested;
    if (!pending_ || now_ns - last_forced_ns_ < kMinSpacingNs) return false;
    last_forced_ns_ = now_ns;
    pending_ = false;
    ++forced_;
    return true;
}

}  // namespace qv
