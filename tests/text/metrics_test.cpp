// The shared text metrics: widths, decoding, clipping, wrapping and cleaning of outside text.
#include "text/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::text {
namespace {

const std::string kNbsp = "\xC2\xA0";
const std::string kDots = "\u2026";

TEST(Text, Widths) {
    struct Case {
        const char* name;
        std::string s;
        int columns;
    } const kCases[] = {
        {"empty", "", 0},
        {"ASCII", "hello", 5},
        {"Cyrillic", "Привет", 6},
        {"two CJK ideographs", "漢字", 4},
        {"e and a combining acute", "e\xCC\x81", 1},
        {"two invalid bytes", "\xFF\xFE", 2},
        {"NUL", std::string("a\0b", 3), 2},
        {"emoji", "\xF0\x9F\x98\x80", 2},
        {"hangul syllable", "\xEA\xB0\x80", 2},
        {"fullwidth A", "\xEF\xBC\xA1", 2},
        {"halfwidth katakana is narrow", "\xEF\xBD\xA1", 1},
        {"control characters count one", "\t\x1b", 2},
        {"half blocks and the dot", "\u2588\u2580\u2584\u25cf\u00b7\u2026", 6},
    };
    for (const auto& c : kCases) EXPECT_EQ(width(c.s), c.columns) << c.name;
}

TEST(Text, NextCodePointResumesAfterEveryBadByte) {
    struct Case {
        const char* name;
        std::string s;
        std::vector<char32_t> cps;
    } const kCases[] = {
        {"cut three-byte sequence", "\xE2\x82", {0xFFFD, 0xFFFD}},
        {"euro sign", "\xE2\x82\xAC", {0x20AC}},
        {"stray continuation",
         "\x80"
         "a",
         {0xFFFD, 'a'}},
        {"lead byte F8", "\xF8\x88\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"wrong continuation", "\xC3(", {0xFFFD, '('}},
        {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
        {"overlong ESC decodes to what the bits say", "\xC0\x9B", {0x1B}},
    };
    for (const auto& c : kCases) {
        std::vector<char32_t> got;
        std::vector<size_t> steps;
        for (size_t i = 0; i < c.s.size();) {
            const size_t before = i;
            got.push_back(next_cp(c.s, i));
            steps.push_back(i - before);
        }
        EXPECT_EQ(got, c.cps) << c.name;
        if (c.cps.size() > 1 && c.cps[0] == 0xFFFD) {
            EXPECT_EQ(steps[0], 1u) << c.name;
        }
    }
}

TEST(Text, ClipAndClipLeft) {
    struct Case {
        const char* name;
        bool left;
        std::string s;
        int max;
        std::string expected;
    } const kCases[] = {
        {"trailing space trimmed", false, "hello world", 7, "hello" + kDots},
        {"one more column", false, "hello world", 8, "hello w" + kDots},
        {"fits exactly", false, "hello", 5, "hello"},
        {"zero columns", false, "hello", 0, ""},
        {"negative columns", false, "hello", -3, ""},
        {"only the ellipsis", false, "ab", 1, kDots},
        {"no-break space trimmed", false, "до" + kNbsp + "ста", 4, "до" + kDots},
        {"spaces then one no-break space", false, "ab" + kNbsp + "  cd", 6, "ab" + kDots},
        {"a wide character does not fit half", false, "a漢字", 3, "a" + kDots},
        {"a combining mark stays with its letter", false,
         "e\xCC\x81"
         "abc",
         2, "e\xCC\x81" + kDots},
        {"the file name stays", true, "/home/user/logs/agent.log", 10, kDots + "agent.log"},
        {"left fits", true, "agent.log", 9, "agent.log"},
        {"left keeps spaces", true, "a   b", 4, kDots + "  b"},
        {"left zero", true, "agent.log", 0, ""},
        {"left only the ellipsis", true, "漢字", 2, kDots},
    };
    for (const auto& c : kCases) {
        const std::string got = c.left ? clip_left(c.s, c.max) : clip(c.s, c.max);
        EXPECT_EQ(got, c.expected) << c.name;
        if (c.max > 0) {
            EXPECT_LE(width(got), c.max) << c.name;
        }
    }
}

TEST(Text, Wrap) {
    struct Case {
        const char* name;
        std::string s;
        int max;
        std::vector<std::string> lines;
    } const kCases[] = {
        {"two lines", "aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
        {"only spaces", "     ", 5, {}},
        {"empty", "", 5, {}},
        {"nothing fits", "aaa", 0, {}},
        {"spaces collapse", "  aaa   bbb  ", 20, {"aaa bbb"}},
        {"a long word is clipped", "abcdefghij", 4, {"abc" + kDots}},
        {"no-break space holds words together", "aaa в" + kNbsp + "bbb", 6, {"aaa", "в" + kNbsp + "bbb"}},
        {"measured in columns", "Привет мир", 10, {"Привет мир"}},
    };
    for (const auto& c : kCases) EXPECT_EQ(wrap(c.s, c.max), c.lines) << c.name;
}

// For text that must stay whole to be copied: the same lines, but a word wider than the line
// stands on its own, uncut.
TEST(Text, WrapWholeKeepsLongWords) {
    struct Case {
        const char* name;
        std::string s;
        int max;
        std::vector<std::string> lines;
    } const kCases[] = {
        {"two lines", "aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
        {"a long word stays whole",
         "see ~/.config/quovia/agent.env now",
         10,
         {"see", "~/.config/quovia/agent.env", "now"}},
        {"no-break space holds words together",
         "не" + kNbsp + "загружен ещё",
         9,
         {"не" + kNbsp + "загружен", "ещё"}},
        {"nothing fits", "aaa", 0, {}},
    };
    for (const auto& c : kCases) EXPECT_EQ(wrap_whole(c.s, c.max), c.lines) << c.name;
}

TEST(Text, SanitizeLeavesNothingThatSteersTheTerminal) {
    struct Case {
        const char* name;
        std::string s;
        std::string expected;
    } const kCases[] = {
        {"tab and colour sequence", "a\tb\x1b[31mred", "ab[31mred"},
        {"lone lead byte", "\xC3", "\xEF\xBF\xBD"},
        {"newline and carriage return", "a\r\nb", "ab"},
        {"DEL and C1 CSI",
         "a\x7f"
         "b\xC2\x9B"
         "2J",
         "ab2J"},
        {"overlong ESC", "\xC0\x9B[2J", "[2J"},
        {"text kept", "Привет · 漢字", "Привет · 漢字"},
        {"NUL", std::string("a\0b", 3), "ab"},
    };
    for (const auto& c : kCases) EXPECT_EQ(sanitize(c.s), c.expected) << c.name;
}

}  // namespace
}  // namespace qv::text
