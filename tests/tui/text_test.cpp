#include "tui/text.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::tui {
namespace {

const std::string kDots = "\u2026";

TEST(Text, ClipLineKeepsStyles) {
    const Line line = {{"abcdef", Tone::Dim, false}, {"ghijklmno", Tone::Accent, true}};
    EXPECT_EQ(clip_line(line, 15), line);
    const Line cut = clip_line(line, 10);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0], line[0]);
    EXPECT_EQ(cut[1], (Span{"ghi" + kDots, Tone::Accent, true}));
    EXPECT_EQ(line_width(cut), 10);
    // The span that reaches the last column is kept as far as it fits; later spans go.
    const Line three = {{"abcdef"}, {"g"}, {"hij"}};
    const Line short_cut = clip_line(three, 7);
    ASSERT_EQ(short_cut.size(), 2u);
    EXPECT_EQ(short_cut[1].text, "g");
    EXPECT_EQ(clip_line(three, 8), (Line{{"abcdef"}, {"g"}, {kDots}}));
    EXPECT_TRUE(clip_line({}, 5).empty());
    EXPECT_TRUE(clip_line(line, 0).empty());
}

}  // namespace
}  // namespace qv::tui
