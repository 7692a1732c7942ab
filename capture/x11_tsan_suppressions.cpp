// Linked into the agent and the tests only in a ThreadSanitizer build (QV_SANITIZE=thread).
// libX11 and libXext unlock their display mutex on paths where they never locked it once the X
// server has gone away (XGetImage, XShmGetImage, XFreeGC after a connection error). Their own
// misuse, not ours; nothing else is excused.
#include <sanitizer/common_interface_defs.h>

extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so.6\nmutex:libXext.so.6\n"; }

// ThreadSanitizer symbolizes a report's stacks before it matches them against the suppressions,
// and its first symbolization reads the binary's debug information: a few hundred ms, taken by
// the first excused report, which comes when the X server has gone, on the way to a deadline.
// X11Capture::init calls this to take that cost while it sets up instead.
extern "C" void qv_tsan_prepare_symbolizer() {
    char name[128];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%F", name, sizeof name);
}
