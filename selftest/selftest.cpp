#include "selftest/selftest.h"

#include <sodium.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>

#include "core/log.h"

namespace qv {
namespace {

constexpr const char* kRule = "===========================";
static_assert(std::char_traits<char>::length("===========================") == 27);

}  // namespace

int run_selftest(std::FILE* out, const SelftestHooks& hooks) {
    CheckReport report(out);
    report.line("quovia-agent self-test");
    report.line(kRule);
    const int sodium = hooks.start_sodium ? hooks.start_sodium() : sodium_init();
    if (sodium < 0) {
        report.check(false, "libsodium init");
        std::fflush(out);
        return 1;
    }
    const EncoderOpener open_encoder =
        hooks.open_encoder ? hooks.open_encoder : EncoderOpener(open_video_encoder);
    const SelftestComponents& parts = hooks.components;
    check_packet_roundtrip(report, parts.media);
    check_key_derivation(report);
    check_input_packet(report, parts.input);
    check_capture_encode(report, open_encoder);
    check_audio_parity(report, nullptr, parts.recover_block);
    check_reference_invalidation(report, open_encoder);
    check_low_delay_audio(report, parts.open_audio);

    report.line(kRule);
    std::fprintf(out, "%d passed, %d failed\n", report.passed(), report.failed());
    report.line(report.failed() == 0 ? "SELFTEST PASS" : "SELFTEST FAIL");
    std::fflush(out);
    return report.failed() == 0 ? 0 : 1;
}

int run_selftest() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The check lines carry the verdict; the components' INFO lines and FFmpeg's notes (the
    // encoder's banner and statistics) would only bury them. Warnings and errors still say why
    // a check failed; with -v (DEBUG) everything is shown.
    if (log_level() > int32_t(LogLevel::Debug)) {
        log_level() = std::max(log_level().load(), int32_t(LogLevel::Warn));
        av_log_set_level(AV_LOG_ERROR);
    }
    return run_selftest(stdout, SelftestHooks{});
}

}  // namespace qv
