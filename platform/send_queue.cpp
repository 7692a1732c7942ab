#include "platform/send_queue.h"

#include <algorithm>
#include <utility>

namespace qv {

bool SendQueue::push(Kind kind, std::string text) {
    if (kind == Kind::Pong &&
        std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.kind == Kind::Pong; }))
        return true;  // the waiting pong answers this ping too
    bool kept_all = true;
    if (entries_.size() >= limit_) {
        if (drop_oldest_droppable()) {
            kept_all = false;
        } else if (kind != Kind::Report) {
            return false;
        }
        // else only reports wait: they are few (a handful per session) and must all arrive, so
        // this one goes over the bound.
    }
    entries_.push_back({kind, std::move(text)});
    return kept_all;
}

bool SendQueue::drop_oldest_droppable() {
    auto it = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.kind != Kind::Report; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

std::deque<std::string> SendQueue::take_all() {
    std::deque<std::string> out;
    for (Entry& e : entries_) out.push_back(std::move(e.text));
    entries_.clear();
    return out;
}

}  // namespace qv
