// The owner's language from the environment and the words the screen and the doctor share.
#include "text/language.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace qv::text {
namespace {

TEST(Language, TheEncoderLabelInBothLanguages) {
    struct Case {
        const char* label;
        Lang lang;
        const char* text;
    } const kCases[] = {
        {"software (x264)", Lang::En, "software (x264)"},
        {"software (x264)", Lang::Ru, "программный (x264)"},
        {"software (x265)", Lang::Ru, "программный (x265)"},
        {"NVENC", Lang::Ru, "NVENC"},
        {"VA-API", Lang::Ru, "VA-API"},
        {"software (x\x1b[31m264)", Lang::Ru, "программный (x[31m264)"},
        {"", Lang::Ru, ""},
    };
    for (const auto& c : kCases) EXPECT_EQ(encoder_text(c.label, c.lang), c.text) << c.label;
}

// Sets or unsets the four variables for one case and puts the old values back.
class ScopedLocale {
public:
    ScopedLocale(std::initializer_list<std::optional<std::string>> values) {
        size_t i = 0;
        for (const auto& v : values) {
            const char* old = getenv(kNames[i]);
            saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
            set(kNames[i], v);
            ++i;
        }
    }
    ~ScopedLocale() {
        for (size_t i = 0; i < 4; ++i) set(kNames[i], saved_[i]);
    }

private:
    static void set(const char* name, const std::optional<std::string>& v) {
        if (v)
            setenv(name, v->c_str(), 1);
        else
            unsetenv(name);
    }
    static constexpr const char* kNames[4] = {"QV_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::optional<std::string> saved_[4];
};

TEST(Language, OsLanguageTakesTheFirstVariableThatIsSet) {
    using V = std::optional<std::string>;
    struct Case {
        const char* name;
        V qv_lang, lc_all, lc_messages, lang;
        Lang expected;
    } const kCases[] = {
        {"nothing set", {}, {}, {}, {}, Lang::En},
        {"QV_LANG wins over LANG", "en", {}, {}, "ru_RU.UTF-8", Lang::En},
        {"empty QV_LANG is skipped", "", "ru_RU.UTF-8", {}, "en_US.UTF-8", Lang::Ru},
        {"LC_ALL before LC_MESSAGES", {}, "C.UTF-8", "ru_RU.UTF-8", {}, Lang::En},
        {"LC_MESSAGES before LANG", {}, {}, "RU", "en_GB", Lang::Ru},
        {"LANG alone", {}, {}, {}, "russian", Lang::Ru},
        {"upper and lower case", "rU", {}, {}, {}, Lang::Ru},
        {"only one letter", "r", {}, {}, {}, Lang::En},
        {"not Russian", "uk_UA.UTF-8", {}, {}, {}, Lang::En},
    };
    for (const auto& c : kCases) {
        ScopedLocale env({c.qv_lang, c.lc_all, c.lc_messages, c.lang});
        EXPECT_EQ(os_language(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qv::text
