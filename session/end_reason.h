#pragma once
// The session's end reason: the process flags and the launcher's request override
// whatever the frame loop left with.
#include <string>

namespace qv {

struct EndFlags {
    bool panic = false;
    bool shutdown = false;
    bool end_requested = false;
    bool stopped_by_platform = false;
};

// `loop_reason` is empty when the launcher went away without a reconnect grace.
std::string decide_end_reason(const EndFlags& flags, const std::string& loop_reason);

}  // namespace qv
