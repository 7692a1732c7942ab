// libX11 and libXext unlock their display mutex on a path where they never locked it once the X
// server has gone away (XGetImage, XShmGetImage after a connection error). Their own misuse, not
// ours: ThreadSanitizer must not hold it against the killed-server test. Nothing else is excused.
extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so.6\nmutex:libXext.so.6\n"; }
