#include "tools/bench/session/bench_painter.h"

#include <X11/Xlib.h>

#include "core/clock.h"

namespace qv::bench {

bool RootPainter::open(const std::string& display) {
    close();
    display_ = XOpenDisplay(display.c_str());
    return display_ != nullptr;
}

RootPainter::Times RootPainter::paint(int n) {
    static const unsigned long kColours[] = {0xc02020, 0x20c020, 0x2020c0, 0xc0c020, 0x20c0c0, 0xc020c0};
    const int screen = DefaultScreen(display_);
    GC gc = XCreateGC(display_, RootWindow(display_, screen), 0, nullptr);
    XSetForeground(display_, gc, kColours[unsigned(n) % (sizeof kColours / sizeof kColours[0])]);
    XSync(display_, False);
    Times t;
    t.before = monotonic_us();
    XFillRectangle(display_, RootWindow(display_, screen), gc, 0, 0, 64, 64);
    XSync(display_, False);
    t.drawn = monotonic_us();
    XFreeGC(display_, gc);
    XFlush(display_);
    return t;
}

void RootPainter::close() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
}

}  // namespace qv::bench
