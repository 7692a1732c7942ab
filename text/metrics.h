#pragma once
// Terminal text metrics: UTF-8 decoding, column widths, clipping, wrapping and cleaning of
// outside text, for the status screen and the doctor's report alike. Pure functions; the width
// table is fixed and never taken from the locale, so a text measures the same everywhere.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kEllipsis = "\u2026";

// The code point starting at byte i (i < s.size()); advances i past it. Anything that is not a
// complete sequence gives U+FFFD and advances by one byte, so decoding resumes at the next byte.
char32_t next_cp(std::string_view s, size_t& i);

// Columns of one code point: 0 (NUL, combining marks), 2 (wide ranges) or 1.
int cp_width(char32_t cp);
// Terminal columns of s.
int width(std::string_view s);

// s when it fits in max columns, else its longest fitting prefix and "…".
std::string clip(std::string_view s, int max);
// s when it fits, else "…" and its longest fitting suffix.
std::string clip_left(std::string_view s, int max);
// Words (runs of non-spaces) filled greedily into lines of at most max columns; a word wider
// than max is clipped.
std::vector<std::string> wrap(std::string_view s, int max);
// The same, but a word wider than max stands whole on a line of its own (text that must stay
// whole to be copied, such as a path).
std::vector<std::string> wrap_whole(std::string_view s, int max);
// s without C0/C1 control characters; invalid bytes become U+FFFD.
std::string sanitize(std::string_view s);

// UTF-8 bytes of cp appended to out (1 to 4 bytes).
void append_utf8(std::string& out, char32_t cp);

}  // namespace qv::text
