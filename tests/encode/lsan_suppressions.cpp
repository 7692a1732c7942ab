// libx265 3.5 leaks its frame filters on every x265_encoder_open, however cleanly it is
// closed; the leak sanitizer must not hold that against us.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
