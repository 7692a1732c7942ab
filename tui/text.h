#pragma once
// Styled screen lines: runs of text with a colour role, measured and cut with the shared text
// metrics (text/metrics.h).
#include <cstdint>
#include <string>
#include <vector>

#include "text/metrics.h"

namespace qv::tui {

// Colour role of a run of text; the painter maps it to colours (unknown values paint Normal).
enum class Tone : uint8_t { Normal = 0, Dim = 1, Accent = 2, Inverse = 3 };

struct Span {
    std::string text;  // UTF-8
    Tone tone = Tone::Normal;
    bool bold = false;

    bool operator==(const Span&) const = default;
};

// One screen line: the concatenation of its spans.
using Line = std::vector<Span>;

// Summed width of a line's spans.
int line_width(const Line& line);
// The line cut to max columns, keeping each span's tone and bold.
Line clip_line(const Line& line, int max);

}  // namespace qv::tui
