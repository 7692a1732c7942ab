#include "core/switch_value.h"

#include <cstdlib>

namespace qv::audioparity {

bool audio_parity_enabled() {
    const char* value = std::getenv("QV_AUDIO_PARITY");
    return value != nullptr && parse_switch_value(value);
}

}  // namespace qv::audioparity
