#include "doctor/findings.h"

#include <algorithm>

namespace qv::doctor {

Verdict CaptureFinding::verdict() const {
    switch (outcome) {
        case Outcome::Picture:
            return Verdict::Ok;
        case Outcome::Black:
        case Outcome::PortalNeedsApproval:
        case Outcome::TestPattern:
            return Verdict::Warn;
        case Outcome::NoDisplay:
        case Outcome::DisplayFailed:
        case Outcome::PortalFailed:
        case Outcome::NoSessionBus:
        case Outcome::NoPortal:
            break;
    }
    return Verdict::Fail;
}

std::optional<size_t> EncoderLadderFinding::chosen() const {
    for (size_t i = 0; i < rungs.size(); ++i)
        if (rungs[i].state == EncoderRung::State::Opened) return i;
    return std::nullopt;
}

Verdict EncoderLadderFinding::verdict() const {
    if (!chosen()) return Verdict::Fail;
    // An NVIDIA driver is there and NVENC did not open, or a GPU encoder opened and could not
    // encode: the CPU does work the card should do.
    for (const EncoderRung& r : rungs) {
        if (nvidia_present && r.backend == EncoderBackend::Nvenc && r.state == EncoderRung::State::Failed)
            return Verdict::Warn;
        if (r.state == EncoderRung::State::EncodeFailed) return Verdict::Warn;
    }
    return Verdict::Ok;
}

Verdict EncoderSpeedFinding::verdict() const { return ran && holds ? Verdict::Ok : Verdict::Warn; }

Verdict SoundFinding::verdict() const {
    if (outcome == Outcome::Off || outcome == Outcome::Delivering) return Verdict::Ok;
    return outcome == Outcome::Muted ? Verdict::Warn : Verdict::Fail;
}

Verdict InputFinding::verdict() const {
    switch (outcome) {
        case Outcome::DeviceMade:
            return Verdict::Ok;
        case Outcome::Off:
        case Outcome::RecordedToFile:
            return Verdict::Warn;
        case Outcome::Missing:
        case Outcome::NotWritable:
        case Outcome::CreateFailed:
            break;
    }
    return Verdict::Fail;
}

bool PortFinding::by_running_agent() const {
    return probe.state == PortState::Taken && probe.holder && probe.holder->program == "quovia-agent";
}

Verdict PortsFinding::verdict() const {
    Verdict worst = Verdict::Ok;
    for (const PortFinding& p : ports) {
        if (p.probe.state == PortState::Free || p.by_running_agent()) continue;
        worst = std::max(worst, p.needed ? Verdict::Fail : Verdict::Warn);
    }
    return worst;
}

Verdict PlatformFinding::verdict() const {
    switch (outcome) {
        case Outcome::Accepted:
            return tls ? Verdict::Ok : Verdict::Warn;  // ws:// carries the token in the clear
        case Outcome::Standalone:
        case Outcome::AgentRunning:
            return Verdict::Warn;
        default:
            return Verdict::Fail;
    }
}

Verdict FilesFinding::verdict() const {
    for (const PlaceFinding* p : {&log, &token})
        if (p->state == PlaceFinding::State::NotWritable || p->state == PlaceFinding::State::OpenToOthers)
            return Verdict::Warn;
    return Verdict::Ok;
}

Verdict verdict_of(const Finding& finding) {
    return std::visit([](const auto& f) { return f.verdict(); }, finding);
}

Tally tally(const Report& report) {
    Tally t;
    for (const CheckResult& c : report.checks) {
        switch (verdict_of(c.finding)) {
            case Verdict::Ok:
                ++t.ok;
                break;
            case Verdict::Warn:
                ++t.warn;
                break;
            case Verdict::Fail:
                ++t.fail;
                break;
        }
    }
    return t;
}

}  // namespace qv::doctor
