#include "doctor/doctor.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/clock.h"
#include "core/log.h"
#include "doctor/capture_check.h"
#include "doctor/encoder_check.h"
#include "doctor/files_check.h"
#include "doctor/input_check.h"
#include "doctor/ports_check.h"
#include "doctor/report.h"
#include "doctor/sound_check.h"

namespace qv::doctor {
namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The report is the output; what the components log on the way is for -v only.
void quiet_components(bool verbose) {
    std::lock_guard<std::mutex> lock(log_mutex());
    log_sinks().terminal = verbose;
    av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET);
}

template <class Fn>
void timed(Report& report, Fn check) {
    const int64_t start = monotonic_ms();
    Finding finding = check();
    report.checks.push_back({std::move(finding), monotonic_ms() - start});
}

}  // namespace

Report run_checks(const Options& o, const DoctorContext& context) {
    Report report;
    report.version = context.version;
    report.hostname = context.hostname;
    const int64_t start = monotonic_ms();

    timed(report, [&] {
        CaptureCheckSetup setup;
        setup.mode = o.capture;
        setup.display = o.display;
        setup.open_dialog = o.doctor_portal;
        setup.token_path = context.token_path;
        return check_capture(setup);
    });
    EncoderCheckSetup encoders;
    encoders.codec = o.codec;
    encoders.requested = o.encoder;
    encoders.bitrate_kbps = o.bitrate_kbps;
    encoders.offered = {o.width, o.height, o.fps};
    EncoderLadderFinding ladder;
    timed(report, [&] {
        ladder = check_encoder_ladder(encoders);
        return ladder;
    });
    timed(report, [&] { return check_encoder_speed(encoders, ladder); });
    timed(report, [&] {
        SoundCheckSetup setup;
        setup.audio = o.audio;
        return check_sound(setup);
    });
    timed(report, [&] {
        InputCheckSetup setup;
        setup.input = o.input;
        setup.event_log_path = env_or_empty(kInputEventLogVariable);
        return check_input(setup);
    });
    timed(report, [&] { return check_ports({o.port_base, o.input, o.audio, ""}); });
    timed(report, [&] {
        PlatformCheckSetup setup;
        setup.url = o.saas_url;
        setup.target = context.platform;
        setup.token = o.token;
        setup.token_sha256 = o.token_sha256;
        setup.panic_path = context.panic_path;
        return check_platform(setup);
    });
    timed(report, [&] { return check_files({context.log_path, context.token_path, context.log_dirs_made}); });

    report.elapsed_ms = monotonic_ms() - start;
    return report;
}

int run_doctor(const Options& options, const DoctorContext& context, tui::Lang lang, bool verbose) {
    quiet_components(verbose);
    const Report report = run_checks(options, context);
    const std::string out = options.doctor_json ? report_json(report, lang) : report_text(report, lang);
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return exit_code_of(report);
}

}  // namespace qv::doctor
