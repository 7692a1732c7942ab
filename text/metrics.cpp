#include "text/metrics.h"

namespace qv::text {
namespace {

bool is_continuation(std::string_view s, size_t at) {
    return at < s.size() && (uint8_t(s[at]) & 0xC0) == 0x80;
}

uint32_t tail(std::string_view s, size_t at) { return uint8_t(s[at]) & 0x3F; }

struct Range {
    char32_t first;
    char32_t last;
};

// East Asian wide and fullwidth blocks, emoji and the CJK extension planes.
constexpr Range kWide[] = {
    {0x1100, 0x115F}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
    {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1FAFF}, {0x20000, 0x3FFFD},
};

bool is_space(char c) { return c == ' '; }

}  // namespace

char32_t next_cp(std::string_view s, size_t& i) {
    const uint8_t b = uint8_t(s[i]);
    if (b < 0x80) {
        i += 1;
        return b;
    }
    if ((b & 0xE0) == 0xC0 && is_continuation(s, i + 1)) {
        char32_t cp = ((b & 0x1Fu) << 6) | tail(s, i + 1);
        i += 2;
        return cp;
    }
    if ((b & 0xF0) == 0xE0 && is_continuation(s, i + 1) && is_continuation(s, i + 2)) {
        char32_t cp = ((b & 0x0Fu) << 12) | (tail(s, i + 1) << 6) | tail(s, i + 2);
        i += 3;
        return cp;
    }
    if ((b & 0xF8) == 0xF0 && is_continuation(s, i + 1) && is_continuation(s, i + 2) &&
        is_continuation(s, i + 3)) {
        char32_t cp = ((b & 0x07u) << 18) | (tail(s, i + 1) << 12) | (tail(s, i + 2) << 6) | tail(s, i + 3);
        i += 4;
        return cp;
    }
    i += 1;
    return kReplacement;
}

int cp_width(char32_t cp) {
    if (cp == 0 || (cp >= 0x300 && cp <= 0x36F)) return 0;
    for (const Range& r : kWide)
        if (cp >= r.first && cp <= r.last) return 2;
    return 1;
}

int width(std::string_view s) {
    int columns = 0;
    for (size_t i = 0; i < s.size();) columns += cp_width(next_cp(s, i));
    return columns;
}

std::string clip(std::string_view s, int max) {
    if (max < 1) return {};
    if (width(s) <= max) return std::string(s);
    const int budget = max - 1;  // one column for the ellipsis
    int used = 0;
    size_t keep = 0;
    for (size_t i = 0; i < s.size();) {
        const int w = cp_width(next_cp(s, i));
        // Zero-width marks stay with the letter they follow.
        if (w > 0 && used + w > budget) break;
        used += w;
        keep = i;
    }
    std::string prefix(s.substr(0, keep));
    while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
    if (prefix.size() >= 2 && prefix.compare(prefix.size() - 2, 2, "\xC2\xA0") == 0)
        prefix.resize(prefix.size() - 2);
    prefix += kEllipsis;
    return prefix;
}

std::string clip_left(std::string_view s, int max) {
    if (max < 1) return {};
    if (width(s) <= max) return std::string(s);
    struct Cp {
        size_t offset;
        int width;
    };
    std::vector<Cp> cps;
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        cps.push_back({at, cp_width(next_cp(s, i))});
    }
    size_t from = s.size();
    int used = 0;
    for (size_t k = cps.size(); k-- > 0;) {
        if (used + cps[k].width > max - 1) break;
        used += cps[k].width;
        from = cps[k].offset;
    }
    std::string out(kEllipsis);
    out.append(s.substr(from));
    return out;
}

std::vector<std::string> wrap_whole(std::string_view s, int max) {
    std::vector<std::string> lines;
    if (max < 1 || s.empty()) return lines;
    std::string current;
    int current_width = 0;
    for (size_t i = 0; i < s.size();) {
        while (i < s.size() && is_space(s[i])) ++i;
        if (i == s.size()) break;
        size_t end = i;
        while (end < s.size() && !is_space(s[end])) ++end;
        const std::string_view word = s.substr(i, end - i);
        const int w = width(word);
        i = end;
        if (current.empty()) {
            current = word;
            current_width = w;
        } else if (current_width + 1 + w <= max) {
            current += ' ';
            current += word;
            current_width += 1 + w;
        } else {
            lines.push_back(std::move(current));
            current = word;
            current_width = w;
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

std::vector<std::string> wrap(std::string_view s, int max) {
    std::vector<std::string> lines = wrap_whole(s, max);
    for (std::string& line : lines) line = clip(line, max);
    return lines;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | ((cp >> 18) & 0x07));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const char32_t cp = next_cp(s, i);
        // C0 controls (ESC, tab, newline) and C1 controls (U+009B is a CSI of its own).
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace qv::text
