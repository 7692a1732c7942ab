#include "platform/drop_notices.h"

#include <algorithm>

namespace qv {

bool DropNotices::admit(Kind kind, int64_t now_ms, const std::string& type, std::string& earlier) {
    State& s = state_[size_t(kind)];
    earlier.clear();
    if (!s.shown_once || now_ms - s.last_line_ms >= kIntervalMs) {
        s.shown_once = true;
        s.last_line_ms = now_ms;
        earlier = count_text(s);
        return true;
    }
    ++s.not_shown;
    if (!type.empty() && s.types.size() < kTypesTold && std::find(s.types.begin(), s.types.end(), type) == s.types.end())
        s.types.push_back(type);
    return false;
}

void DropNotices::flush(int64_t now_ms, bool all,
                        const std::function<void(Kind, const std::string&)>& tell) {
    for (size_t i = 0; i < state_.size(); ++i) {
        State& s = state_[i];
        if (s.not_shown == 0 || (!all && now_ms - s.last_line_ms < kIntervalMs)) continue;
        s.last_line_ms = now_ms;
        tell(Kind(i), count_text(s));
    }
}

std::string DropNotices::count_text(State& s) {
    if (s.not_shown == 0) return {};
    std::string text = std::to_string(s.not_shown) + " more not shown";
    if (!s.types.empty()) {
        text += ", of type";
        for (size_t i = 0; i < s.types.size(); ++i) text += (i == 0 ? " '" : ", '") + s.types[i] + "'";
    }
    s.not_shown = 0;
    s.types.clear();
    return text;
}

}  // namespace qv
