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
    // When a change was asked for and when the server had drawn it (monotonic µs).
    struct Times {
        int64_t before = 0, drawn = 0;
    };
    // Fills a 64x64 square at the root's top left in the n-th of a few colours: the time just
    // before the request went out, and the time the server's answer to a round trip behind it came.
    Times paint(int n);
    void close();

private:
    Display* display_ = nullptr;
};

}  // namespace qv::bench
