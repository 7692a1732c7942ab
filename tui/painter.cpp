#include "tui/painter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tui/text.h"

namespace qv::tui {
namespace {

struct Palette {
    const char* fg;
    const char* bg;
    const char* dim;
    const char* accent;
};

constexpr Palette k256 = {"5;231", "5;16", "5;245", "5;190"};
constexpr Palette kTrue = {"2;255;255;255", "2;0;0;0", "2;140;140;140", "2;223;255;0"};

bool equals(const char* value, const char* expected) {
    return value != nullptr && std::strcmp(value, expected) == 0;
}

void append_sgr(std::string& out, const char* fg, const char* bg, bool bold) {
    out += "\x1b[0;38;";
    out += fg;
    out += ";48;";
    out += bg;
    if (bold) out += ";1";
    out += 'm';
}

void append_cursor_to_row(std::string& out, size_t row) {
    out += "\x1b[";
    out += std::to_string(row);
    out += ";1H";
}

}  // namespace

ColorMode color_mode_from(const char* qv_tui, bool output_is_terminal, const char* term,
                          const char* colorterm) {
    if (equals(qv_tui, "plain")) return ColorMode::Plain;
    if (!output_is_terminal) return ColorMode::Plain;
    if (term == nullptr || term[0] == '\0' || equals(term, "dumb")) return ColorMode::Plain;
    if (equals(colorterm, "truecolor") || equals(colorterm, "24bit")) return ColorMode::TrueColor;
    return ColorMode::Ansi256;
}

ColorMode color_mode_for(int fd) {
    return color_mode_from(std::getenv("QV_TUI"), ::isatty(fd) == 1, std::getenv("TERM"),
                           std::getenv("COLORTERM"));
}

std::string paint_ansi(const Screen& screen, ColorMode mode, int terminal_rows) {
    const Palette& p = mode == ColorMode::TrueColor ? kTrue : k256;
    std::string base;
    append_sgr(base, p.fg, p.bg, false);
    std::string out = "\x1b[?25l";
    for (size_t i = 0; i < screen.lines.size(); ++i) {
        append_cursor_to_row(out, i + 1);
        for (const Span& span : screen.lines[i]) {
            switch (span.tone) {
                case Tone::Dim:
                    append_sgr(out, p.dim, p.bg, span.bold);
                    break;
                case Tone::Accent:
                    append_sgr(out, p.accent, p.bg, span.bold);
                    break;
                case Tone::Inverse:
                    append_sgr(out, p.bg, p.accent, span.bold);
                    break;
                default:
                    append_sgr(out, p.fg, p.bg, span.bold);
                    break;
            }
            out += span.text;
        }
        out += base;
        out += "\x1b[K";
    }
    // A terminal clamps the cursor to its last row, so on a full screen the erase below would
    // wipe the frame's own last line.
    if (terminal_rows > 0 && screen.lines.size() >= size_t(terminal_rows)) return out;
    append_cursor_to_row(out, screen.lines.size() + 1);
    out += base;
    out += "\x1b[J";
    return out;
}

const char* stopped_line(Lang l) { return pick(l, "Quovia agent stopped.", "Агент Quovia остановлен."); }

std::string plain_banner(const status::Snapshot& snap, Lang l) {
    std::string out = "QUOVIA  " + detail::version_line(snap, l) + "\n";
    if (const detail::LogNote note = detail::log_note(snap, l); !note.label.empty())
        out += note.label + " " + note.text + "\n";
    out += detail::key_hint(l);
    out += "\n";
    return out;
}

std::string plain_event(const status::Event& e, const status::Snapshot& snap, Lang l) {
    std::string out = "[" + e.time + "] ";
    if (e.kind == status::EventKind::AlertRaised) {
        out += "! " + alert_text(static_cast<status::Alert>(e.alert), l, snap);
    } else {
        out += event_text(e, l, snap.alert_port);
        if (e.kind == status::EventKind::PlayerConnected) {
            const std::string codec = detail::codec_line(snap, l);
            if (!codec.empty()) out += " \u00b7 " + codec;
        }
    }
    out += "\n";
    return out;
}

namespace {

// `text` after `first`, its further lines after `indent`, within W columns (W < 1: one line).
void append_wrapped(std::string& out, const std::string& first, const std::string& indent,
                    const std::string& text, int W) {
    if (W < 1) {
        out += first + text + "\n";
        return;
    }
    const std::vector<std::string> rows = text::wrap_whole(text, std::max(W - text::width(first), 1));
    if (rows.empty()) out += first + "\n";
    for (size_t i = 0; i < rows.size(); ++i) out += (i == 0 ? first : indent) + rows[i] + "\n";
}

}  // namespace

std::string exit_summary(const status::Snapshot& snap, Lang l, int cols) {
    const int W = cols > 0 ? usable_width(cols) : 0;
    std::string out;
    append_wrapped(out, "", "", stopped_line(l), W);
    bool any_alert = false;
    for (bool active : snap.alerts) any_alert = any_alert || active;
    if (any_alert) {
        append_wrapped(out, "", "", pick(l, "Needs your attention:", "Нужно ваше внимание:"), W);
        for (uint8_t a = 0; a < status::kAlertCount; ++a)
            if (snap.alerts[a])
                append_wrapped(out, "  ! ", "    ", alert_text(static_cast<status::Alert>(a), l, snap), W);
    }
    const size_t first = snap.events.size() > 3 ? snap.events.size() - 3 : 0;
    for (size_t i = first; i < snap.events.size(); ++i) {
        const status::Event& e = snap.events[i];
        const std::string stamp = "  " + e.time + "  ";
        append_wrapped(out, stamp, std::string(size_t(text::width(stamp)), ' '),
                       event_text(e, l, snap.alert_port), W);
    }
    // The path stays whole, to be copied: on a line of its own when the two do not fit together.
    if (const detail::LogNote note = detail::log_note(snap, l); !note.label.empty()) {
        const std::string line = note.label + " " + note.text;
        out += W < 1 || text::width(line) <= W ? line + "\n" : note.label + "\n" + note.text + "\n";
    }
    return out;
}

namespace detail {

std::atomic<bool>& screen_active() {
    static std::atomic<bool> active{false};
    return active;
}

}  // namespace detail
}  // namespace qv::tui
