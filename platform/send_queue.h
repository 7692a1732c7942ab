#pragma once
// The connector's outgoing messages, oldest first, under a bound that only what can be lost
// pays for: statistics, heartbeats and pongs go first, the registration and the session
// reports (session_ready, session_ended, error) never do. A pong that still waits to be sent
// answers every ping that comes after it, so a burst of pings cannot fill the queue.
//
// Not locked: the connector keeps it under its queue mutex.
#include <cstddef>
#include <deque>
#include <string>

namespace qv {

class SendQueue {
public:
    enum class Kind {
        Report,     // register, session_ready, session_ended, error: never dropped for the bound
        Droppable,  // session_stats, heartbeat: the next one replaces what was lost
        Pong,
    };

    explicit SendQueue(size_t limit) : limit_(limit) {}

    // False when the bound made it drop a message (the oldest droppable one, or this one).
    bool push(Kind kind, std::string text);
    // Everything queued, oldest first; the queue is left empty.
    std::deque<std::string> take_all();
    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        Kind kind;
        std::string text;
    };
    bool drop_oldest_droppable();

    size_t limit_;
    std::deque<Entry> entries_;
};

}  // namespace qv
