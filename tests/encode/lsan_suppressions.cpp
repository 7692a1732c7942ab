// Third-party leaks the leak sanitizer must not hold against us: libx265 3.5 leaks its frame
// filters on every x265_encoder_open however cleanly it is closed, and libx264 leaks its
// parameter strings when x264_encoder_open refuses a size.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libx264.so\n"; }
