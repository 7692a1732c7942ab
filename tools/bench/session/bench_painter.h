#pragma once
// Draws on a desktop's root window from the benchmark itself, so that it knows when the screen
// changed: the still desktop's changes.
#include <cstdint>
#include <string>

typedef struct _XDisplay Display;

namespace qv::bench {

class RootPainter {
public:
    ~RootPainter() { close(); }
    bool open(const std::string& display);
    // Fills a 64x64 square at the root's top left in the n-th of a few colours; returns the
    // monotonic time (µs) just before the request went out. The server has drawn it on return.
    int64_t paint(int n);
    void close();

private:
    Display* display_ = nullptr;
};

}  // namespace qv::bench
