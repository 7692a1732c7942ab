#pragma once
// Congestion from the loss in the launcher's statistics, for links that lose without a queue
// the round trip shows (no pings, or a queue too short to see). Pure: fed each report window's
// loss and whether the rate had just gone up.
//
// Loss up to a few percent above the link's own is no signal (the repair packets cover one loss
// in eight); from there up to ten percent it holds the rate, unless it came just after a raise
// (then the raise went past what the link carries) or holds for kHeldReports reports in a row
// (a full queue does not empty by itself); above ten percent it is overuse. The link's
// own loss is learnt from a trial the controller makes: loss that stays when the rate is cut is
// the link's (radio, a lossy hop), and is tolerated from then on.
namespace qv {

enum class LossSignal { None, Hold, Overuse };

class LossDetector {
public:
    static constexpr double kFewPct = 3.0;
    static constexpr double kManyPct = 10.0;
    static constexpr int kHeldReports = 2;

    LossSignal add(double loss_pct, bool rate_rose);
    // Loss after a raise that grew by this much over a report before it with less than that is
    // the raise's, even below kFewPct (loss that was there before, the link's own, is not).
    static constexpr double kGrewPct = 1.0;

    LossSignal signal() const { return signal_; }
    // Loss above the link's own, in the last window.
    double excess_pct() const { return excess_; }
    // The link's own loss, tolerated.
    double base_pct() const { return base_; }
    // A trial found this loss at a lower rate too: the link's own.
    void learn_link_loss(double loss_pct);

private:
    double base_ = 0;
    double excess_ = 0;
    double previous_pct_ = 0;
    int held_ = 0;  // reports in a row in the hold band
    LossSignal signal_ = LossSignal::None;
};

}  // namespace qv
