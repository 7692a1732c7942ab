#pragma once
// quovia-agent --doctor: is this PC ready to be rented? Every check of the list runs on the real
// machine with a bounded time, one after the other, and the report says what each found and,
// under a WARN or a FAIL, what to do.
#include "doctor/doctor_settings.h"
#include "doctor/report.h"

namespace qv::doctor {

Report run_checks(const CheckInputs& in);

// The whole command: checks, the report on stdout (text in the doctor's language, or JSON), the
// exit code (0 without a FAIL, 1 with one). The components' own log lines go to stderr only
// with -v.
int run_doctor(const CheckInputs& in);

}  // namespace qv::doctor
