#pragma once
#include <string_view>

namespace qv {

// A switch is on when its value is, ignoring ASCII case, "1", "on", "true", "yes" or "enabled".
// constexpr so that the self-test can hold the parser to its on/off words at build time.
constexpr bool parse_switch_value(std::string_view text) {
    constexpr std::string_view kOn[] = {"1", "on", "true", "yes", "enabled"};
    for (std::string_view word : kOn) {
        if (word.size() != text.size()) continue;
        bool same = true;
        for (size_t i = 0; i < word.size() && same; ++i) {
            const char c = text[i];
            same = (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) == word[i];
        }
        if (same) return true;
    }
    return false;
}

// One parser for both environment switches (QV_MEDIA_RFI and QV_AUDIO_PARITY).
namespace rfi {
using qv::parse_switch_value;
}  // namespace rfi
namespace audioparity {
using qv::parse_switch_value;
// QV_AUDIO_PARITY set and on by the switch rule.
bool audio_parity_enabled();
}  // namespace audioparity

}  // namespace qv
