#include "text/language.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text/metrics.h"

namespace qv::text {
namespace {

bool starts_with_ru(const char* value) {
    return (value[0] == 'R' || value[0] == 'r') && (value[1] == 'U' || value[1] == 'u');
}

}  // namespace

Lang language_from(const char* qv_lang, const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* value : {qv_lang, lc_all, lc_messages, lang}) {
        if (value == nullptr || value[0] == '\0') continue;
        return starts_with_ru(value) ? Lang::Ru : Lang::En;
    }
    return Lang::En;
}

Lang os_language() {
    return language_from(std::getenv("QV_LANG"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                         std::getenv("LANG"));
}

std::string one_decimal(double value, Lang l) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", 1, value);
    std::string out = text;
    if (l == Lang::Ru)  // the decimal comma
        for (char& c : out)
            if (c == '.') c = ',';
    return out;
}

std::string encoder_text(const std::string& label, Lang l) {
    constexpr std::string_view kSoftware = "software (";
    const std::string clean = sanitize(label);
    if (l != Lang::Ru || clean.rfind(kSoftware, 0) != 0) return clean;
    return "программный (" + clean.substr(kSoftware.size());
}

}  // namespace qv::text
