#pragma once
// `--selftest`: offline checks of the wire formats, the session keys, the encoder and the
// audio settings, printed as plain text. main runs it before logging, the status screen or
// signal handling are set up, and exits with its result.
#include <cstdio>
#include <functional>

#include "selftest/selftest_groups.h"

namespace qv {

// What the run needs from the machine; tests replace them to make a start fail, or hand a
// group a broken component to see it fail.
struct SelftestHooks {
    std::function<int()> start_sodium;  // sodium_init() when empty
    EncoderOpener open_encoder;         // open_video_encoder when empty
    SelftestComponents components;      // the agent's own unless replaced
};

// The banner, the seven groups, the footer and the verdict into `out`: 0 when no check failed,
// 1 otherwise (also when libsodium cannot start).
int run_selftest(std::FILE* out, const SelftestHooks& hooks);
// The process's self-test: on stdout, line-buffered so that the components' stderr lines stay
// in order with it. Below DEBUG (-v) the log shows only warnings and errors, FFmpeg only errors.
int run_selftest();

}  // namespace qv
