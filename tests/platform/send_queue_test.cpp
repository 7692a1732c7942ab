#include "platform/send_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using Kind = SendQueue::Kind;

std::vector<std::string> texts(SendQueue& q) {
    auto all = q.take_all();
    return {all.begin(), all.end()};
}

TEST(SendQueue, TheBoundCostsStatisticsHeartbeatsAndPongsNeverReports) {
    struct Push {
        Kind kind;
        const char* text;
        bool kept_all;  // what push answers
    };
    struct Case {
        const char* why;
        std::vector<Push> pushes;
        std::vector<std::string> left;
    } const kCases[] = {
        {"under the bound nothing goes",
         {{Kind::Report, "register", true}, {Kind::Droppable, "stats1", true}, {Kind::Report, "ended", true}},
         {"register", "stats1", "ended"}},
        {"full: the oldest droppable makes room for a report",
         {{Kind::Droppable, "stats1", true},
          {Kind::Report, "ready", true},
          {Kind::Droppable, "stats2", true},
          {Kind::Report, "ended", false}},
         {"ready", "stats2", "ended"}},
        {"full of reports: a report goes over the bound",
         {{Kind::Report, "r1", true}, {Kind::Report, "r2", true}, {Kind::Report, "r3", true}, {Kind::Report, "r4", true}},
         {"r1", "r2", "r3", "r4"}},
        {"full of reports: a droppable message is the one dropped",
         {{Kind::Report, "r1", true}, {Kind::Report, "r2", true}, {Kind::Report, "r3", true}, {Kind::Droppable, "stats", false}},
         {"r1", "r2", "r3"}},
        {"a waiting pong answers the pings after it",
         {{Kind::Pong, "pong", true}, {Kind::Pong, "pong", true}, {Kind::Report, "ended", true}, {Kind::Pong, "pong", true}},
         {"pong", "ended"}},
        {"a pong can be dropped for a report",
         {{Kind::Pong, "pong", true}, {Kind::Report, "r1", true}, {Kind::Report, "r2", true}, {Kind::Report, "r3", false}},
         {"r1", "r2", "r3"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        SendQueue q(3);
        for (const Push& p : c.pushes) EXPECT_EQ(q.push(p.kind, p.text), p.kept_all) << p.text;
        EXPECT_EQ(texts(q), c.left);
        EXPECT_TRUE(q.empty());
    }
}

TEST(SendQueue, APongIsQueuedAgainOnceTheLastOneWasTaken) {
    SendQueue q(8);
    q.push(Kind::Pong, "pong");
    EXPECT_EQ(texts(q), std::vector<std::string>{"pong"});
    q.push(Kind::Pong, "pong");
    EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace qv
