#include "control/line_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

struct Result {
    std::vector<std::string> events;  // "L:<line>" or "O:<length>"
    size_t max_buffered = 0;
};

Result run(size_t max_line, const std::vector<std::string>& chunks) {
    LineFramer framer(max_line, 16);
    Result r;
    for (const std::string& chunk : chunks) {
        framer.feed(
            chunk.data(), chunk.size(),
            [&](std::string_view line) { r.events.push_back("L:" + std::string(line)); },
            [&](size_t length) { r.events.push_back("O:" + std::to_string(length)); });
        r.max_buffered = std::max(r.max_buffered, framer.buffered());
    }
    return r;
}

TEST(LineFramer, SplitsJoinsAndDropsByTheLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> events;
    };
    const std::string ten(10, 'x');
    const Case kCases[] = {
        {"two in one chunk", {"ab\ncd\n"}, {"L:ab", "L:cd"}},
        {"split over chunks", {"a", "b", "c\n"}, {"L:abc"}},
        {"split at the LF", {"abc", "\n", "d\n"}, {"L:abc", "L:d"}},
        {"empty lines skipped", {"\n\n", "a\n\n"}, {"L:a"}},
        {"no LF yet", {"abc"}, {}},
        {"exactly the limit", {ten + "\n"}, {"L:" + ten}},
        {"limit across chunks", {"xxxxx", "xxxxx\n"}, {"L:" + ten}},
        {"one past the limit", {ten + "x\n", "ok\n"}, {"O:11", "L:ok"}},
        {"too long, completed in the same chunk", {"xxxxxxxx", "xxxxxxxx\nok\n"}, {"O:16", "L:ok"}},
        {"too long before its LF", {"xxxxxxxxxxxx", "yyyy", "zz\nok\n"}, {"O:18", "L:ok"}},
        {"discard ends in its own chunk", {"xxxxxxxxxxxx", "\n", "ok\n"}, {"O:12", "L:ok"}},
        {"two oversized in a row", {"xxxxxxxxxxxx\nyyyyyyyyyyyyyyyy\n"}, {"O:12", "O:16"}},
    };
    for (const Case& c : kCases) EXPECT_EQ(run(10, c.chunks).events, c.events) << c.name;
}

TEST(LineFramer, AnEndlessLineNeverGrowsTheBuffer) {
    const size_t kMax = 8192;
    const std::string chunk(2048, 'g');
    LineFramer framer(kMax);
    std::vector<size_t> dropped;
    size_t lines = 0;
    auto on_line = [&](std::string_view) { ++lines; };
    auto on_oversized = [&](size_t n) { dropped.push_back(n); };
    for (int i = 0; i < 2000; ++i) {  // 4 MB without an LF
        framer.feed(chunk.data(), chunk.size(), on_line, on_oversized);
        ASSERT_LE(framer.buffered(), kMax);
    }
    EXPECT_TRUE(framer.discarding());
    EXPECT_EQ(framer.buffered(), 0u);
    const std::string tail = "tail\n{\"type\":\"ping\"}\n";
    framer.feed(tail.data(), tail.size(), on_line, on_oversized);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], 2000u * 2048u + 4u);
    EXPECT_EQ(lines, 1u);
    EXPECT_FALSE(framer.discarding());
}

}  // namespace
}  // namespace qv
