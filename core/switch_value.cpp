#include "core/switch_value.h"

#include <array>
#include <cctype>
#include <cstdlib>

namespace qv {

bool parse_switch_value(std::string_view text) {
    static constexpr std::array<std::string_view, 5> kOn = {"1", "on", "true", "yes", "enabled"};
    for (std::string_view word : kOn) {
        if (word.size() != text.size()) continue;
        bool same = true;
        for (size_t i = 0; i < word.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(text[i])) == word[i];
        if (same) return true;
    }
    return false;
}

namespace audioparity {
bool audio_parity_enabled() {
    const char* value = std::getenv("QV_AUDIO_PARITY");
    return value != nullptr && parse_switch_value(value);
}
}  // namespace audioparity

}  // namespace qv
