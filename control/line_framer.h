#pragma once
// LF framing with a bounded buffer for the control reader.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

class LineFramer {
public:
    // Lines longer than `max_line` bytes (LF excluded) are dropped. A partial line that grows past
    // the limit is dropped at once and the bytes up to its LF are discarded, so the buffer never
    // holds more than max_line + one chunk.
    explicit LineFramer(size_t max_line, size_t initial_capacity = 4096);

    using LineFn = std::function<void(std::string_view line)>;
    using OversizedFn = std::function<void(size_t line_length)>;

    // Calls on_line for every complete non-empty line within the limit and on_oversized with the
    // full length of every dropped line, in arrival order.
    void feed(const char* data, size_t size, const LineFn& on_line, const OversizedFn& on_oversized);

    // Bytes of an unfinished line held in memory.
    size_t buffered() const { return buffer_.size(); }
    // True while discarding the tail of an oversized line.
    bool discarding() const { return discarding_; }
    // Length so far of the line being discarded (0 when not discarding).
    size_t discarded() const { return discarded_; }
    void reset();

private:
    size_t max_line_;
    std::string buffer_;
    bool discarding_ = false;
    size_t discarded_ = 0;
};

}  // namespace qv
