#include "control/line_framer.h"

#include <cstring>

namespace qv {

LineFramer::LineFramer(size_t max_line, size_t initial_capacity) : max_line_(max_line) {
    buffer_.reserve(initial_capacity);
}

void LineFramer::reset() {
    buffer_.clear();
    discarding_ = false;
    discarded_ = 0;
}

void LineFramer::feed(const char* data, size_t size, const LineFn& on_line, const OversizedFn& on_oversized) {
    const char* p = data;
    const char* end = data + size;
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (discarding_) {
            if (!lf) {
                discarded_ += size_t(end - p);
                return;
            }
            discarded_ += size_t(lf - p);
            on_oversized(discarded_);
            discarding_ = false;
            discarded_ = 0;
            p = lf + 1;
            continue;
        }
        if (!lf) {
            buffer_.append(p, size_t(end - p));
            if (buffer_.size() > max_line_) {
                // Already too long to be parsed: keep only its length, not its bytes.
                discarding_ = true;
                discarded_ = buffer_.size();
                buffer_.clear();
            }
            return;
        }
        size_t piece = size_t(lf - p);
        size_t length = buffer_.size() + piece;
        if (length > max_line_) {
            on_oversized(length);
        } else if (length > 0) {
            if (buffer_.empty()) {
                on_line(std::string_view(p, piece));
            } else {
                buffer_.append(p, piece);
                on_line(buffer_);
            }
        }
        buffer_.clear();
        p = lf + 1;
    }
}

}  // namespace qv
