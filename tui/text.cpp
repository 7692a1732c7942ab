#include "tui/text.h"

namespace qv::tui {

int line_width(const Line& line) {
    int total = 0;
    for (const Span& span : line) total += text::width(span.text);
    return total;
}

Line clip_line(const Line& line, int max) {
    if (line.empty() || line_width(line) <= max) return line;
    Line out;
    int used = 0;
    for (const Span& span : line) {
        const int w = text::width(span.text);
        if (used + w <= max - 1) {
            out.push_back(span);
            used += w;
            continue;
        }
        std::string cut = text::clip(span.text, max - used);
        if (!cut.empty()) out.push_back({std::move(cut), span.tone, span.bold});
        break;
    }
    return out;
}

}  // namespace qv::tui
