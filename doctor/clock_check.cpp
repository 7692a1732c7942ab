#include "doctor/clock_check.h"

#include <sys/timex.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "doctor/words.h"

namespace qv::doctor {

KernelClock read_kernel_clock() {
    timex tx{};  // modes 0: read only, no privilege needed
    KernelClock clock;
    if (::adjtimex(&tx) < 0) {
        clock.error = errno;
        return clock;
    }
    clock.read = true;
    clock.max_error_us = tx.maxerror;
    clock.estimated_error_us = tx.esterror;
    return clock;
}

ClockFinding clock_finding_from(const KernelClock& clock) {
    ClockFinding f;
    if (!clock.read) {
        f.outcome = ClockFinding::Outcome::Unknown;
        f.detail = std::strerror(clock.error);
        return f;
    }
    f.max_error_ms = clock.max_error_us / 1000;
    f.estimated_error_ms = clock.estimated_error_us / 1000;
    f.outcome = clock.max_error_us < kUnsynchronizedErrorUs ? ClockFinding::Outcome::Synchronized
                                                            : ClockFinding::Outcome::Unsynchronized;
    return f;
}

ClockFinding check_clock(const ClockCheckSetup& setup) { return clock_finding_from(setup.read_clock()); }

ClockFinding ClockFinding::run(const CheckInputs&, const Report&) { return check_clock({}); }

Verdict ClockFinding::verdict() const {
    return outcome == Outcome::Synchronized ? Verdict::Ok : Verdict::Warn;
}

nlohmann::json ClockFinding::facts() const {
    return {{"synchronized", outcome == Outcome::Synchronized},
            {"max_error_ms", max_error_ms},
            {"estimated_error_ms", estimated_error_ms}};
}

// ---- What the report says

using namespace words;

std::string ClockFinding::name(Lang l) { return T(l, "Clock", "Часы"); }

std::string ClockFinding::found(Lang l) const {
    switch (outcome) {
        case Outcome::Synchronized:
            return T(l, "a time service keeps it right, within " + num(max_error_ms) + " ms",
                     std::string("служба времени сверяет их, погрешность до ") + num(max_error_ms) + " мс");
        case Outcome::Unsynchronized:
            return T(l, "not synchronized: no time service keeps it right",
                     std::string("не") + kNb + "синхронизированы: их не" + kNb + "сверяет ни" + kNb +
                         "одна служба времени");
        case Outcome::Unknown:
            break;
    }
    return T(l, "its state cannot be read", "их состояние прочитать нельзя") + " (" + clean(detail) + ")";
}

std::string ClockFinding::fix(Lang l) const {
    const std::string why =
        T(l, "; a clock that is off makes the platform's certificate look expired or not yet valid.",
          std::string("; при") + kNb +
              "неверных часах сертификат платформы выглядит просроченным или ещё не" + kNb + "действующим.");
    if (outcome == Outcome::Unknown)
        return T(l, "Check that timedatectl says \"System clock synchronized: yes\"",
                 "Проверьте, что timedatectl пишет «System clock synchronized: yes»") +
               why;
    return T(l, "Turn network time on: sudo timedatectl set-ntp true (systemd-timesyncd), or install chrony",
             "Включите сетевое время: sudo timedatectl set-ntp true (systemd-timesyncd) или установите "
             "chrony") +
           why;
}

}  // namespace qv::doctor
