#pragma once
#include <string_view>

namespace qv {

// A switch is on when its value is, ignoring ASCII case, "1", "on", "true", "yes" or "enabled".
bool parse_switch_value(std::string_view text);

namespace rfi {
inline bool parse_switch_value(std::string_view text) { return qv::parse_switch_value(text); }
}  // namespace rfi
namespace audioparity {
inline bool parse_switch_value(std::string_view text) { return qv::parse_switch_value(text); }
// QV_AUDIO_PARITY set and on by the switch rule.
bool audio_parity_enabled();
}  // namespace audioparity

}  // namespace qv
