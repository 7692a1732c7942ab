#pragma once
// Clock: whether a time service keeps this PC's clock right, as the kernel says it (adjtimex, the
// source of timedatectl's "System clock synchronized"). A clock that is off makes the platform's
// certificate look expired or not yet valid to the agent's TLS check, so a PC that drifts loses
// its link one day with a certificate error that names no clock.
#include <cstdint>
#include <functional>
#include <string>

#include "doctor/check.h"

namespace qv::doctor {

struct ClockFinding {
    enum class Outcome : uint8_t {
        Synchronized,    // a time service keeps the clock within max_error_ms
        Unsynchronized,  // no time service keeps it, or it lost its servers long ago
        Unknown,         // the kernel's state could not be read; detail: why
    };
    Outcome outcome = Outcome::Unknown;
    int64_t max_error_ms = -1;        // the kernel's bound on the clock's error; -1: unknown
    int64_t estimated_error_ms = -1;  // the time service's own estimate; -1: unknown
    std::string detail;

    static constexpr const char* kKey = "clock";
    static std::string name(Lang l);
    static ClockFinding run(const CheckInputs& in, const Report& so_far);
    Verdict verdict() const;
    std::string found(Lang l) const;
    std::string fix(Lang l) const;
    nlohmann::json facts() const;
};

// What the kernel says of its clock: adjtimex asked to change nothing.
struct KernelClock {
    bool read = false;
    int error = 0;  // errno when it could not be read
    int64_t max_error_us = 0;
    int64_t estimated_error_us = 0;
};
KernelClock read_kernel_clock();

// The kernel lets the error bound grow while nothing corrects the clock, up to 16 s; below that
// a time service has corrected it. The unsynchronised flag alone says nothing: time services set
// it to keep the kernel away from the hardware clock.
inline constexpr int64_t kUnsynchronizedErrorUs = 16'000'000;
ClockFinding clock_finding_from(const KernelClock& clock);

struct ClockCheckSetup {
    std::function<KernelClock()> read_clock = read_kernel_clock;
};

ClockFinding check_clock(const ClockCheckSetup& setup);

}  // namespace qv::doctor
