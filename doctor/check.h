#pragma once
// What a check of the doctor is. Each check lives in one file pair, `<name>_check.h/.cpp`: how
// it looks at this PC, what it found as values without words (its finding), the verdict that
// follows, the figures scripts read (its facts) and its words in English and Russian. The
// checks the doctor runs, in the order the report shows them, are listed in doctor/check_list.h.
#include <concepts>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "text/language.h"

namespace qv::doctor {

using text::Lang;

enum class Verdict : uint8_t { Ok, Warn, Fail };

struct CheckInputs;  // doctor/doctor_settings.h: what the checks read
struct Report;       // doctor/report.h: the checks run so far

// A finding type F is a check when it has:
//   F::kKey             its stable key for scripts ("capture")
//   F::name(l)          the check's name ("Desktop capture")
//   F::run(in, so_far)  the check itself, on this PC; `so_far` holds the checks run before it
//   f.verdict()         OK, WARN or FAIL
//   f.found(l)          what it found, on one line
//   f.fix(l)            what to do; asked only under a WARN or FAIL
//   f.facts()           its figures for scripts, one JSON object
// The report asks each of them through the list, so a check that lacks one does not compile.
template <class F>
concept DoctorCheck = requires {
    { F::kKey } -> std::convertible_to<const char*>;
    requires std::same_as<decltype(&F::name), std::string (*)(Lang)>;
    requires std::same_as<decltype(&F::run), F (*)(const CheckInputs&, const Report&)>;
    requires std::same_as<decltype(&F::verdict), Verdict (F::*)() const>;
    requires std::same_as<decltype(&F::found), std::string (F::*)(Lang) const>;
    requires std::same_as<decltype(&F::fix), std::string (F::*)(Lang) const>;
    requires std::same_as<decltype(&F::facts), nlohmann::json (F::*)() const>;
};

}  // namespace qv::doctor
