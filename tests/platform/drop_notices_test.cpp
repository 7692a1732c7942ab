#include "platform/drop_notices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using Kind = DropNotices::Kind;

TEST(DropNotices, ALineASecondAndEveryDropCounted) {
    DropNotices d;
    std::string earlier;
    std::vector<std::string> told;
    auto flush = [&](int64_t now, bool all) {
        d.flush(now, all, [&](Kind kind, const std::string& text) {
            EXPECT_EQ(kind, Kind::InvalidJson);
            told.push_back(text);
        });
    };
    EXPECT_TRUE(d.admit(Kind::InvalidJson, 5000, "", earlier)) << "the first gets its line";
    EXPECT_EQ(earlier, "");
    EXPECT_FALSE(d.admit(Kind::InvalidJson, 5100, "prepare_session", earlier));
    EXPECT_FALSE(d.admit(Kind::InvalidJson, 5200, "", earlier));
    EXPECT_TRUE(d.admit(Kind::UnhandledType, 5200, "x", earlier)) << "each kind has its own second";
    flush(5999, false);
    EXPECT_TRUE(told.empty()) << "not before the second is over";
    flush(6000, false);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "2 more not shown, of type 'prepare_session'");
    flush(9000, false);
    EXPECT_EQ(told.size(), 1u) << "each drop is counted once";

    // A drop after the second gets its own line, carrying what came between.
    EXPECT_TRUE(d.admit(Kind::InvalidJson, 9000, "a", earlier));
    EXPECT_FALSE(d.admit(Kind::InvalidJson, 9001, "b", earlier));
    EXPECT_FALSE(d.admit(Kind::InvalidJson, 9002, "b", earlier));
    EXPECT_TRUE(d.admit(Kind::InvalidJson, 10000, "c", earlier));
    EXPECT_EQ(earlier, "2 more not shown, of type 'b'");
    // The end of a connection tells what is left at once.
    EXPECT_FALSE(d.admit(Kind::InvalidJson, 10001, "", earlier));
    flush(10002, true);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], "1 more not shown");
}

TEST(DropNotices, ACountNamesAFewTypes) {
    DropNotices d;
    std::string earlier;
    d.admit(Kind::UnhandledType, 0, "", earlier);
    for (const char* type : {"a", "b", "a", "c", "d", "e", "f"}) d.admit(Kind::UnhandledType, 1, type, earlier);
    d.admit(Kind::UnhandledType, 1000, "", earlier);
    EXPECT_EQ(earlier, "7 more not shown, of type 'a', 'b', 'c', 'd'");
}

}  // namespace
}  // namespace qv
