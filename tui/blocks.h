#pragma once
// The blocks the full-screen view is stacked from: the headers, the state block and the
// alert block. Each is a function of the Snapshot, the language and the usable width W and
// returns lines no wider than W.
#include <cstdint>
#include <string>
#include <vector>

#include "status/snapshot.h"
#include "tui/text.h"
#include "tui/texts.h"

namespace qv::tui::detail {

// n pixel rows ('#' set) drawn two per text line with half-block characters.
std::vector<std::string> half_blocks(const char* const* rows, int n);

// The pixel logo with the wordmark (one band from W = 103, two bands from 73); none below 73.
std::vector<Line> logo_header(const status::Snapshot& snap, Lang l, int W);
// "QUOVIA" and the version line, on one line when they fit, else two.
std::vector<Line> compact_header(const status::Snapshot& snap, Lang l, int W);
// What the agent does right now, in capitals, and its details; now is Unix seconds.
std::vector<Line> state_block(const status::Snapshot& snap, Lang l, int64_t now, int W);
// Every active alert in value order, wrapped.
std::vector<Line> alert_block(const status::Snapshot& snap, Lang l, int W);

// "M:SS" left of a held session, never below 0:00.
std::string hold_countdown(int64_t hold_until, int64_t now);

// "HH:MM:SS" of a running session; hours are not wrapped at 24.
std::string session_timer(int64_t session_start, int64_t now);

}  // namespace qv::tui::detail
