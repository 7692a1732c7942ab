#pragma once
// The owner's language and the few words the status screen and the doctor's report both say.
// Pure but for os_language, which reads the environment.
#include <cstdint>
#include <string>

namespace qv::text {

enum class Lang : uint8_t { En = 0, Ru = 1 };

// The one language switch: any value but Ru is English.
constexpr const char* pick(Lang l, const char* en, const char* ru) { return l == Lang::Ru ? ru : en; }

// The first of QV_LANG, LC_ALL, LC_MESSAGES, LANG that is set and not empty decides: Russian
// when it starts with "ru" in any letter case.
Lang os_language();
// The same rule over the four values in that order (nullptr = unset).
Lang language_from(const char* qv_lang, const char* lc_all, const char* lc_messages, const char* lang);

// One decimal; a decimal comma in Russian.
std::string one_decimal(double value, Lang l);
// An encoder's label as the owner reads it: "software (x264)" reads "программный (x264)" in
// Russian; the hardware names (NVENC, VA-API) are the same in both. Outside text is cleaned.
std::string encoder_text(const std::string& label, Lang l);

}  // namespace qv::text
