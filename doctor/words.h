#pragma once
// The small pieces every check's words are made of. The Russian keeps short words and units with
// their neighbour through no-break spaces, as the status screen does: after в, и, к, с, не, без,
// из, за, на and before с, мин, ч, %.
#include <cstdint>
#include <string>

#include "text/language.h"
#include "text/metrics.h"

namespace qv::doctor::words {

using text::Lang;

inline constexpr const char* kNb = "\u00a0";  // no-break space
inline constexpr const char* kSeparator = " \u00b7 ";

inline bool ru(Lang l) { return l == Lang::Ru; }
// The text in the owner's language.
inline std::string T(Lang l, const std::string& en, const std::string& ru_text) {
    return ru(l) ? ru_text : en;
}
// Outside text (a path, a peer's words) that must not steer the terminal or break a line.
inline std::string clean(const std::string& outside) { return text::sanitize(outside); }
inline std::string num(int64_t n) { return std::to_string(n); }
inline std::string decimal(double v, Lang l) { return text::one_decimal(v, l); }
inline std::string size_text(uint32_t w, uint32_t h) { return num(w) + "\u00d7" + num(h); }

}  // namespace qv::doctor::words
