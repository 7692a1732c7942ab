#pragma once
// Turning lines into terminal bytes: the ANSI frame of the full-screen view, and the plain
// texts (banner, event lines, exit summary) for terminals without colour and for the
// scrollback after the screen closes.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "status/snapshot.h"
#include "tui/layout.h"
#include "tui/texts.h"

namespace qv::tui {

enum class ColorMode : uint8_t { Plain = 0, Ansi256 = 1, TrueColor = 2 };

// QV_TUI exactly "plain", output not a terminal, or TERM unset, empty or "dumb": Plain;
// COLORTERM "truecolor" or "24bit": TrueColor; otherwise Ansi256. nullptr = unset.
ColorMode color_mode_from(const char* qv_tui, bool output_is_terminal, const char* term,
                          const char* colorterm);
// The same rule over the environment and the descriptor the screen is written to.
ColorMode color_mode_for(int fd);

// The bytes of one frame. terminal_rows > 0 tells how many rows the terminal has: a frame
// that fills them has nothing below it to erase.
std::string paint_ansi(const Screen& screen, ColorMode mode, int terminal_rows = 0);

std::string plain_banner(const status::Snapshot& snap, Lang l);
std::string plain_event(const status::Event& e, const status::Snapshot& snap, Lang l);
// The summary left in the terminal: for `cols` > 0 every line wrapped at word boundaries to the
// screen's usable width (usable_width), continuations indented under their first line; 0 leaves
// each item on one line.
std::string exit_summary(const status::Snapshot& snap, Lang l, int cols = 0);
// "Quovia agent stopped."
const char* stopped_line(Lang l);

namespace detail {
// True while the alternate screen is on.
std::atomic<bool>& screen_active();
}  // namespace detail

}  // namespace qv::tui
