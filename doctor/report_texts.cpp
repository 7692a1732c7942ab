#include "doctor/report_texts.h"

#include "doctor/words.h"

namespace qv::doctor {

using namespace words;

std::string check_name(const Finding& finding, Lang l) {
    return std::visit([l](const auto& f) { return f.name(l); }, finding);
}

std::string check_key(const Finding& finding) {
    return std::visit([](const auto& f) -> std::string { return f.kKey; }, finding);
}

std::string found_text(const Finding& finding, Lang l) {
    return std::visit([l](const auto& f) { return f.found(l); }, finding);
}

std::string fix_text(const Finding& finding, Lang l) {
    if (verdict_of(finding) == Verdict::Ok) return {};
    return std::visit([l](const auto& f) { return f.fix(l); }, finding);
}

const char* verdict_word(Verdict v) {
    switch (v) {
        case Verdict::Ok:
            return "OK";
        case Verdict::Warn:
            return "WARN";
        case Verdict::Fail:
            break;
    }
    return "FAIL";
}

std::string report_title(const Report& report, Lang l) {
    std::string agent = T(l, "Quovia agent", "Агент Quovia");
    if (!report.version.empty()) {
        agent += ' ';
        agent += clean(report.version);
    }
    if (!report.hostname.empty()) agent += T(l, " on ", std::string(" на") + kNb) + clean(report.hostname);
    return agent +
           T(l, ": is this PC ready to be rented?", std::string(": готов ли этот ПК к") + kNb + "аренде?");
}

std::string summary_text(const Report& report, Lang l) {
    const Tally t = tally(report);
    const std::string counts = num(t.ok) + " OK, " + num(t.warn) + " WARN, " + num(t.fail) + " FAIL";
    const std::string took =
        " (" + decimal(double(report.elapsed_ms) / 1000.0, l) + T(l, " s)", std::string(kNb) + "с)");
    if (t.fail > 0)
        return T(l, "Not ready to be rented: ", std::string("Не готов к") + kNb + "аренде: ") + counts +
               T(l, " — fix the FAIL lines first", " — сначала исправьте строки FAIL") + took;
    if (t.warn > 0)
        return T(l, "Ready to be rented, with warnings: ",
                 std::string("Готов к") + kNb + "аренде, но есть замечания: ") +
               counts + took;
    return T(l, "Ready to be rented: ", std::string("Готов к") + kNb + "аренде: ") + counts + took;
}

}  // namespace qv::doctor
