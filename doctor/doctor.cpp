#include "doctor/doctor.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "core/log.h"

namespace qv::doctor {
namespace {

// The report is the output; what the components log on the way is for -v only.
void quiet_components(bool verbose) {
    std::lock_guard<std::mutex> lock(log_mutex());
    log_sinks().terminal = verbose;
    av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET);
}

template <class Check>
void run_timed(Report& report, const CheckInputs& in) {
    const int64_t start = monotonic_ms();
    Finding finding = Check::run(in, report);
    report.checks.push_back({std::move(finding), monotonic_ms() - start});
}

template <size_t... Place>
void run_in_order(Report& report, const CheckInputs& in, std::index_sequence<Place...>) {
    (run_timed<std::variant_alternative_t<Place, Finding>>(report, in), ...);
}

}  // namespace

Report run_checks(const CheckInputs& in) {
    Report report;
    report.version = in.doctor.version;
    report.hostname = in.doctor.hostname;
    const int64_t start = monotonic_ms();
    run_in_order(report, in, std::make_index_sequence<std::variant_size_v<Finding>>());
    report.elapsed_ms = monotonic_ms() - start;
    return report;
}

int run_doctor(const CheckInputs& in) {
    quiet_components(in.doctor.verbose);
    const Report report = run_checks(in);
    const Lang l = in.doctor.lang;
    const std::string out = in.doctor.json ? report_json(report, l) : report_text(report, l);
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return exit_code_of(report);
}

}  // namespace qv::doctor
