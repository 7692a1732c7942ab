// The input port with a known key: sealed input and feedback packets, forgeries, replays and
// damaged datagrams through InputReceiver::handle_datagram, feedback through the session's
// real FeedbackHandler, and every packet through the type-7 classifier.
//
// Input: records of one op byte and a 28-byte InputPacket.
//   op & 3 == 0  seal the packet under the key with a fresh nonce
//             1  the record's bytes, cut to op >> 2 bytes, as a forged datagram
//             2  an earlier datagram of case 0 again, byte for byte (a replay; which one from the
//                record's byte 6)
//             3  the packet sealed, then one bit of the datagram flipped (byte and bit from
//                the packet's bytes 4 and 5, which the agent does not read)
// Op bits 4-7 advance the feedback handler's clock by that many 10 ms steps.
// Checks: a fresh datagram (case 0) is accepted exactly when its version is 1 and its sequence
// number passes a plain model of the 64-packet replay window; a replay never is once its nonce
// was accepted, whatever the window says; forgeries and damaged datagrams never are; every event written is
// one the virtual device takes, and after release_stuck_inputs nothing is left pressed; the classifier's
// verdict follows its seven rules in order.
//
// One receiver serves the whole run: started once (on a port nobody sends to) so that it has its
// event sink, then fed through handle_datagram. Each input seals under the other of two keys,
// which starts it with an empty replay window.
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "input/input_packet.h"
#include "input/input_receiver.h"
#include "input/key_mapping.h"
#include "session/feedback_handler.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace qv;

constexpr uint8_t kKeys[2][kInputKeySize] = {
    {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1},
    {9, 9, 3, 1, 0, 2, 6, 5, 9, 9, 3, 1, 0, 2, 6, 5, 9, 9, 3, 1, 0, 2, 6, 5, 9, 9, 3, 1, 0, 2, 6, 5}};
constexpr int kHighestDeviceKey = 766;

// The virtual device as the receiver leaves it: which keys and buttons are down.
std::set<int> g_pressed;

class CheckingSink final : public EventSink {
public:
    void write_event(const input_event& e) override {
        switch (e.type) {
            case EV_KEY:
                QV_FUZZ_CHECK(e.code <= kHighestDeviceKey && (e.value == 0 || e.value == 1));
                if (e.value)
                    g_pressed.insert(e.code);
                else
                    g_pressed.erase(e.code);
                break;
            case EV_REL:
                QV_FUZZ_CHECK(e.code == REL_X || e.code == REL_Y || e.code == REL_WHEEL);
                QV_FUZZ_CHECK(e.value != 0);
                break;
            case EV_SYN:
                QV_FUZZ_CHECK(e.code == SYN_REPORT && e.value == 0);
                break;
            default:
                QV_FUZZ_CHECK(!"an event type the device does not have");
        }
    }
};

InputReceiver* g_rx = nullptr;

// The replay rule written plainly: the numbers accepted within 63 behind the highest one.
struct WindowModel {
    bool have_any = false;
    uint16_t highest = 0;
    std::set<uint16_t> recent;

    bool accept(uint16_t seq) {
        if (!have_any) {
            have_any = true;
            highest = seq;
            recent = {seq};
            return true;
        }
        const int d = int16_t(uint16_t(seq - highest));
        if (d > 0) {
            highest = seq;
            std::erase_if(recent, [&](uint16_t s) { return uint16_t(highest - s) > 63; });
            recent.insert(seq);
            return true;
        }
        if (-d > 63 || recent.count(seq)) return false;
        recent.insert(seq);
        return true;
    }
};

void check_classification(const InputPacket& p) {
    const FeedbackClassification c = classify_keyframe_request(p);
    const bool all_zero =
        std::all_of(std::begin(p.payload), std::end(p.payload), [](uint8_t b) { return b == 0; });
    QV_FUZZ_CHECK((c.verdict == FeedbackVerdict::Legacy) == all_zero);
    if (all_zero) return;
    const uint64_t l = p.u32_at(12), first = p.u32_at(16), last = p.u32_at(20);
    const struct {
        const char* reason;
        bool holds;
    } rules[] = {
        {"last_delivered == 0", l != 0},
        {"last_delivered + 1 overflows", l != 0xFFFFFFFFu},
        {"first_missing != L + 1", first == l + 1},
        {"last_missing < first_missing", last >= first},
        {"span > 255", last - l <= 255},
        {"epoch bit unset", (p.u8_at(26) & 1) != 0},
        {"attempt > 2", p.u8_at(27) <= 2},
    };
    for (const auto& rule : rules) {
        if (rule.holds) continue;
        QV_FUZZ_CHECK(c.verdict == FeedbackVerdict::Invalid && c.reason == rule.reason);
        return;
    }
    QV_FUZZ_CHECK(c.verdict == FeedbackVerdict::Valid && c.reason.empty());
}

void check_key_mapping(const InputPacket& p) {
    const int code = map_key(p.u16_at(12), p.u8_at(14), (p.u8_at(15) & kKeyFlagExtended) != 0);
    QV_FUZZ_CHECK(code == kUnmappedKey || (code >= 0 && code <= kHighestDeviceKey));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    static InputReceiver rx([] { return std::make_unique<CheckingSink>(); });
    if (!rx.set_key(kKeys[0], kInputKeySize) || !rx.start(0)) std::abort();
    g_rx = &rx;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int64_t now_us = 1'000'000;
    SessionControl control;
    RfiPolicy policy(true);
    FeedbackCounters counters;
    FeedbackHandler feedback(control, policy, counters, [&] { return now_us; });
    uint64_t keyframe_requests = 0;

    static unsigned inputs = 0;
    const uint8_t* key = kKeys[++inputs % 2];
    InputReceiver& rx = *g_rx;
    QV_FUZZ_CHECK(rx.set_key(key, kInputKeySize));
    rx.set_feedback_callback([&](const InputPacket& p) {
        if (p.type == kFeedbackKeyframe) ++keyframe_requests;
        feedback(p);
    });

    WindowModel window;
    uint64_t counter = 0;
    struct Sealed {
        std::array<uint8_t, kInputDatagramSize> bytes;
        InputPacket packet;
        bool accepted = false;
    };
    std::vector<Sealed> sealed;
    fuzz::Bytes in(data, size);
    while (in.left() >= 1 + sizeof(InputPacket)) {
        const uint8_t op = in.u8();
        InputPacket packet;
        in.take(reinterpret_cast<uint8_t*>(&packet), sizeof packet);
        now_us += 10'000 * (op >> 4);
        check_classification(packet);
        check_key_mapping(packet);

        std::array<uint8_t, 64> datagram{};  // room for a forgery of up to 63 bytes
        size_t length = kInputDatagramSize;
        bool may_pass = false;
        switch (op & 3) {
            case 0:
            case 3: {
                uint8_t nonce[kInputNonceSize];
                make_input_nonce(0x5eed, ++counter, nonce);
                QV_FUZZ_CHECK(seal_input_datagram(packet, key, nonce, datagram.data()));
                if ((op & 3) == 3) {
                    datagram[packet.reserved[0] % kInputDatagramSize] ^=
                        uint8_t(1u << (packet.reserved[1] & 7));
                } else {
                    may_pass = packet.version == kInputVersion && window.accept(packet.seq);
                    sealed.push_back({{}, packet, may_pass});
                    std::memcpy(sealed.back().bytes.data(), datagram.data(), kInputDatagramSize);
                }
                break;
            }
            case 1:
                length = op >> 2;
                for (size_t i = 0; i < length; ++i)
                    datagram[i] = reinterpret_cast<const uint8_t*>(&packet)[i % sizeof packet];
                break;
            case 2: {
                if (sealed.empty()) continue;
                Sealed& again = sealed[packet.reserved[2] % sealed.size()];
                std::memcpy(datagram.data(), again.bytes.data(), kInputDatagramSize);
                // Never accepted before (wrong version, or refused by the window): judged afresh.
                may_pass = !again.accepted && again.packet.version == kInputVersion &&
                           window.accept(again.packet.seq);
                again.accepted |= may_pass;
                break;
            }
        }
        const uint64_t before = rx.applied() + rx.feedback();
        rx.handle_datagram(datagram.data(), length);
        QV_FUZZ_CHECK(rx.applied() + rx.feedback() == before + (may_pass ? 1 : 0));
    }
    rx.release_stuck_inputs();
    QV_FUZZ_CHECK(g_pressed.empty());  // nothing stays held when the session ends
    rx.set_feedback_callback(nullptr);
    QV_FUZZ_CHECK(counters.requests.load() == keyframe_requests);
    QV_FUZZ_CHECK(counters.valid.load() <= counters.requests.load());
    QV_FUZZ_CHECK(counters.idr_fallbacks.load() == counters.valid.load());
    return 0;
}
