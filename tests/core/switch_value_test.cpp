#include "core/switch_value.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv {
namespace {

TEST(SwitchValue, AcceptsOnlyTheFiveWordsIgnoringCase) {
    struct Case {
        const char* text;
        bool on;
    };
    const Case kCases[] = {
        {"1", true},      {"on", true},      {"ON", true},      {"True", true}, {"yes", true},
        {"Yes", true},    {"enabled", true}, {"ENABLED", true}, {"", false},    {"2", false},
        {"0", false},     {"off", false},    {"y", false},      {" on", false}, {"on ", false},
        {"truee", false}, {"enable", false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(parse_switch_value(c.text), c.on) << "'" << c.text << "'";
        EXPECT_EQ(rfi::parse_switch_value(c.text), c.on) << c.text;
        EXPECT_EQ(audioparity::parse_switch_value(c.text), c.on) << c.text;
    }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(SwitchValue, AudioParityFollowsItsEnvironmentSwitch) {
    struct Case {
        const char* value;  // nullptr: unset
        bool on;
    };
    const Case kCases[] = {{nullptr, false}, {"", false},    {"1", true},      {"Yes", true},
                           {"2", false},     {"off", false}, {"ENABLED", true}};
    for (const auto& c : kCases) {
        if (c.value)
            setenv("QV_AUDIO_PARITY", c.value, 1);
        else
            unsetenv("QV_AUDIO_PARITY");
        EXPECT_EQ(audioparity::audio_parity_enabled(), c.on) << (c.value ? c.value : "(unset)");
    }
    unsetenv("QV_AUDIO_PARITY");
}

}  // namespace
}  // namespace qv
