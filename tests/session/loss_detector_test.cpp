// The loss detector alone: each report's loss and whether the rate had just gone up.
#include "session/loss_detector.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

struct Report {
    double loss_pct;
    bool rate_rose = false;
};

TEST(LossDetector, HoldsBetweenAFewAndTenPercentBacksOffAboveOrAfterARaise) {
    using L = LossSignal;
    struct Case {
        const char* name;
        double link_loss_pct;  // learnt from a trial beforehand; 0: none
        std::vector<Report> reports;
        std::vector<L> signals;
    } const kCases[] = {
        {"little loss is no signal", 0, {{0}, {1.5}, {2.9}, {0.4}}, {L::None, L::None, L::None, L::None}},
        {"a few percent hold once", 0, {{4}, {0}}, {L::Hold, L::None}},
        {"a few percent that stay are a full queue", 0, {{4}, {5}}, {L::Hold, L::Overuse}},
        {"a few percent just after a raise", 0, {{0}, {4, true}}, {L::None, L::Overuse}},
        {"a point more just after a raise, below a few", 0, {{0.5}, {1.8, true}}, {L::None, L::Overuse}},
        {"the same small loss after a raise is not the raise's", 0, {{1.5}, {1.8, true}}, {L::None, L::None}},
        {"loss that was there before a raise and wanders is not the raise's", 0, {{1.4}, {2.6, true}},
         {L::None, L::None}},
        {"more than ten percent", 0, {{12}}, {L::Overuse}},
        {"the link's own 8 % is tolerated", 8, {{8.5}, {9}, {10.5}, {12}}, {L::None, L::None, L::None, L::Hold}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        LossDetector detector;
        if (c.link_loss_pct > 0) detector.learn_link_loss(c.link_loss_pct);
        for (size_t i = 0; i < c.reports.size(); ++i)
            EXPECT_EQ(detector.add(c.reports[i].loss_pct, c.reports[i].rate_rose), c.signals[i]) << "report " << i;
    }
}

}  // namespace
}  // namespace qv
