// Group [6]: reference-frame invalidation is prepared on the wire but never active. Most of its
// checks restate format and policy facts, each enforced here at build time; the answer to a
// valid request is run through the session's own feedback handler.
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control/control_messages.h"
#include "core/switch_value.h"
#include "input/input_packet.h"
#include "net/packet_header.h"
#include "selftest/selftest_groups.h"
#include "session/feedback_handler.h"
#include "session/rfi_policy.h"

namespace qv {
namespace {

constexpr bool valid_request_round_trips() {
    const FeedbackClassification c = classify_keyframe_request(invalidation_request(41, 42, 45, 0x01, 1));
    return c.verdict == FeedbackVerdict::Valid && c.reason.empty() && c.last_delivered == 41 &&
           c.first_missing == 42 && c.last_missing == 45 && c.flags == 0x01 && c.attempt == 1;
}

constexpr bool zero_payload_is_legacy() {
    InputPacket p;
    p.type = kFeedbackKeyframe;
    return classify_keyframe_request(p).verdict == FeedbackVerdict::Legacy;
}

constexpr bool malformed_request_names_its_reason() {
    return classify_keyframe_request(invalidation_request(5, 6, 300, 0x01, 0)).reason == "span > 255" &&
           classify_keyframe_request(invalidation_request(5, 6, 9, 0x01, 3)).reason == "attempt > 2";
}

constexpr bool switch_words_parse() {
    for (std::string_view on : {"1", "on", "ON", "true", "Yes", "enabled"})
        if (!rfi::parse_switch_value(on)) return false;
    for (std::string_view off : {"", "0", "off", "OFF", "false", "no", "2"})
        if (rfi::parse_switch_value(off)) return false;
    return true;
}

// A valid invalidation request through the session's own feedback handler, with the policy
// gated as the session gates it after the encoder starts: the backend is held incapable, and the
// request is answered by a key frame through the fallback instead of being taken as done.
bool invalidation_falls_back_to_a_key_frame() {
    SessionControl control;
    RfiPolicy policy(true);
    policy.apply_backend_gate(kEncoderInvalidatesReferences);
    FeedbackCounters counters;
    FeedbackHandler handler(control, policy, counters, [] { return int64_t(5'000'000); });
    handler(invalidation_request(41, 42, 45, 0x01, 1));
    return !policy.backend_supports() && control.idr_requested.load() && counters.valid.load() == 1 &&
           counters.idr_fallbacks.load() == 1;
}

constexpr bool (*kRfiSwitchParser)(std::string_view) = &rfi::parse_switch_value;
constexpr bool (*kParitySwitchParser)(std::string_view) = &audioparity::parse_switch_value;

// Short and printable: the value is the owner's, shown only to say why the check failed.
std::string printable(const char* text) {
    std::string shown;
    for (const char* c = text; *c && shown.size() < 40; ++c) shown += (*c >= 0x20 && *c < 0x7F) ? *c : '?';
    return shown;
}

void check_rfi_switch_unset(CheckReport& report) {
    const char* value = std::getenv("QV_MEDIA_RFI");
    if (!report.check(value == nullptr || !rfi::parse_switch_value(value),
                      "QV_MEDIA_RFI unset keeps RFI off"))
        report.detail("QV_MEDIA_RFI=\"%s\" in this environment switches RFI on; run the self-test without it",
                      printable(value).c_str());
}

}  // namespace

void check_reference_invalidation(CheckReport& report, const EncoderOpener& open_encoder) {
    report.line("[6] P5 RFI: wire, host policy, backend gate");

    static_assert(PacketFlags::P5_RFI == 0x10);
    static_assert(
        (PacketFlags::P5_RFI & (PacketFlags::KEYFRAME | PacketFlags::FEC_PACKET | PacketFlags::AUDIO |
                                PacketFlags::END_OF_FRAME | PacketFlags::AUDIO_PARITY)) == 0);
    report.fixed("P5 flag is 0x10, free and never an IDR");

    static_assert(sizeof(InputPacket) == 28 && sizeof(InputPacket::payload) == 16 &&
                  offsetof(InputPacket, payload) + sizeof(InputPacket::payload) == sizeof(InputPacket));
    static_assert((rfi::kCapRfi & 3u) == rfi::kCapRfi,
                  "CAP_RFI is one of the handshake's two capability bits");
    report.fixed("P5 caps + 16-byte request fit the unchanged 28-byte input packet");

    static_assert(kRfiSwitchParser == kParitySwitchParser);
    static_assert(rfi::parse_switch_value("on") && !rfi::parse_switch_value("off"));
    report.fixed("RFI env switch parser is shared with P6 (off/on)");

    constexpr InputPacket kRequest = invalidation_request(1, 2, 2, 0x01, 2);
    static_assert(kRequest.u8_at(27) == 2 && sizeof kRequest == 28 && kInputDatagramSize == 56);
    report.fixed("the RFI payload does not resize the input packet");

    static_assert(valid_request_round_trips());
    report.fixed("valid RFI request round-trips through InputPacket");

    static_assert(zero_payload_is_legacy());
    report.fixed("an old launcher's all-zero payload is still a legacy IDR request");

    {
        VideoEncoder probe;
        const EncoderSettings settings{
            uint32_t(VideoCodec::H264), uint32_t(EncoderBackend::Software), 320, 180, 30, 1000};
        if (!report.check(open_encoder(probe, settings),
                          "software encoder init for the RFI capability probe"))
            report.detail("FFmpeg could not open libx264; run with -v to see why on stderr");
    }

    static_assert(!kEncoderInvalidatesReferences);
    report.fixed("no backend in this build exposes reference invalidation");

    if (!report.check(invalidation_falls_back_to_a_key_frame(),
                      "invalidate_refs refuses instead of pretending"))
        report.detail("a valid invalidation request was not answered by a key frame through the fallback");

    static_assert(malformed_request_names_its_reason() && RfiPolicy::kFallbackIntervalUs == 1'000'000);
    report.fixed("RFI is refused with a reason and falls back to IDR");

    // A launcher that asks for every capability is granted none.
    static_assert(granted_capabilities(0xFFFFFFFFu, rfi::kAgentCaps) == 0);
    report.fixed("the agent grants caps=0 while no backend can invalidate");

    check_rfi_switch_unset(report);

    static_assert(switch_words_parse());
    report.fixed("explicit on/off values parse");
}

}  // namespace qv
