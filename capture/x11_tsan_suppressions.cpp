// Linked into the agent and the tests only in a ThreadSanitizer build (QV_SANITIZE=thread).
// libX11 and libXext unlock their display mutex on paths where they never locked it once the X
// server has gone away (XGetImage, XShmGetImage, XFreeGC after a connection error). Their own
// misuse, not ours; nothing else is excused.
extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so.6\nmutex:libXext.so.6\n"; }
