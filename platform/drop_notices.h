#pragma once
// The log lines for what the connector drops (a message that does not parse, one of a type it
// does not know, a stray frame): each drop is accounted for, at most one line a second per
// kind. A drop inside that second is counted with its type, and the count reaches the log with
// the next line of its kind or, when none comes, once the second is over, so that a dropped
// prepare_session is never left without a line.
//
// Connector thread only. Times are the connector clock's milliseconds.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv {

class DropNotices {
public:
    enum class Kind : uint8_t { InvalidJson, UnhandledType, StrayContinuation, StaleFragment, IgnoredOpcode, kCount };
    static constexpr int64_t kIntervalMs = 1000;
    static constexpr size_t kTypesTold = 4;  // distinct types named in one count

    // True when this drop gets its own line now; `earlier` is then the text to append for the
    // drops of this kind not shown before it ("" when there were none).
    bool admit(Kind kind, int64_t now_ms, const std::string& type, std::string& earlier);
    // Calls `tell` (kind, text) for every kind whose not-shown drops are due: once its second is
    // over, or all of them when `all` (the connection ends).
    void flush(int64_t now_ms, bool all, const std::function<void(Kind, const std::string&)>& tell);
    void reset() { state_ = {}; }

private:
    struct State {
        bool shown_once = false;
        int64_t last_line_ms = 0;
        uint32_t not_shown = 0;
        std::vector<std::string> types;
    };
    static std::string count_text(State& s);

    std::array<State, size_t(Kind::kCount)> state_{};
};

}  // namespace qv
