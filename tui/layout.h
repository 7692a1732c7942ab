#pragma once
// The full-screen view: one Snapshot and the terminal size in, the lines of the frame out.
// Seven fixed plans, roomiest first; the first whose lines fit the height is taken.
#include <cstdint>
#include <vector>

#include "status/snapshot.h"
#include "tui/text.h"
#include "tui/texts.h"

namespace qv::tui {

struct View {
    int cols = 80;
    int rows = 24;
    Lang lang = Lang::En;
    int64_t now = 0;  // Unix seconds the frame is drawn at
};

// Line i is painted on terminal row i + 1.
struct Screen {
    std::vector<Line> lines;
};

Screen layout(const status::Snapshot& snap, const View& view);

// The columns a line of text may fill in a terminal `cols` wide: a margin column on either side,
// so the widest line stays off the last column, where a terminal would wrap or scroll; never
// fewer than 20.
int usable_width(int cols);

namespace detail {
// 1 to 7: the plan layout() took for this Snapshot and View.
int chosen_plan(const status::Snapshot& snap, const View& view);
// The finished lines of one plan (1 to 7), whether it fits the height or not.
std::vector<Line> plan_lines(const status::Snapshot& snap, const View& view, int plan);
// The key hint of the footer.
const char* key_hint(Lang l);
// "Full log:"
const char* log_label(Lang l);
// Where the log is: "Full log:" and the path, or "No log file:" and why; both empty when the
// Snapshot says neither.
struct LogNote {
    std::string label;
    std::string text;  // sanitized
};
LogNote log_note(const status::Snapshot& snap, Lang l);
}  // namespace detail

}  // namespace qv::tui
