// The WebSocket client's readers: the server's answer to the upgrade, then its frame stream.
// The first input byte picks how the stream is cut into reads; the reader must give the same
// events (and fail the same way) however TCP cuts it, never hand out a message over 1 MiB, and
// a frame the agent writes must read back as written.
#include <string>
#include <string_view>
#include <vector>

#include "platform/ws_codec.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace qv;

struct Outcome {
    std::vector<std::string> events;  // kind, close code and data of each event
    ws::Parse end = ws::Parse::NeedMore;
    uint16_t close_code = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome read_stream(std::span<const uint8_t> stream, uint32_t cut_seed) {
    Outcome o;
    ws::MessageReader reader;
    uint32_t state = cut_seed;
    for (size_t at = 0; at < stream.size() && o.end != ws::Parse::Invalid;) {
        size_t n = stream.size() - at;
        if (cut_seed != 0) {
            state = state * 1103515245u + 12345u;
            n = std::min(n, size_t(1 + (state >> 8) % 4096));
        }
        reader.feed(stream.subspan(at, n));
        at += n;
        ws::Event e;
        ws::Failure failure;
        while ((o.end = reader.next(e, failure)) == ws::Parse::Done) {
            QV_FUZZ_CHECK(e.data.size() <= ws::kMaxPayload);
            o.events.push_back(std::to_string(int(e.kind)) + "/" + std::to_string(e.close_code) + "/" +
                               e.data);
        }
        if (o.end == ws::Parse::Invalid) {
            QV_FUZZ_CHECK(!failure.why.empty() && failure.close_code >= 1000);
            o.close_code = failure.close_code;
        }
    }
    return o;
}

void check_upgrade(std::string_view bytes) {
    ws::UpgradeResponse r;
    const ws::Parse p = ws::read_upgrade_response(bytes, r);
    if (p == ws::Parse::NeedMore) QV_FUZZ_CHECK(bytes.size() <= ws::kMaxUpgradeResponse);
    if (p != ws::Parse::Done) return;
    QV_FUZZ_CHECK(r.head_size >= 4 && r.head_size <= bytes.size());
    QV_FUZZ_CHECK(bytes.substr(r.head_size - 4, 4) == "\r\n\r\n");
    QV_FUZZ_CHECK(!(r.accepted && r.token_rejected));
    // Frame bytes after the head change nothing about the head.
    ws::UpgradeResponse longer;
    QV_FUZZ_CHECK(ws::read_upgrade_response(std::string(bytes) + "\x81\x05hello", longer) == ws::Parse::Done);
    QV_FUZZ_CHECK(longer.head_size == r.head_size && longer.accepted == r.accepted &&
                  longer.token_rejected == r.token_rejected);
}

void check_own_frame(std::span<const uint8_t> payload, uint8_t opcode) {
    std::vector<uint8_t> wire;
    const std::array<uint8_t, 4> mask = {0x37, 0xfa, 0x21, 0x3d};
    ws::append_frame(wire, opcode, payload, mask);
    ws::FrameView f;
    ws::Failure failure;
    QV_FUZZ_CHECK(ws::read_frame(wire, f, failure) == ws::Parse::Done);
    QV_FUZZ_CHECK(f.used == wire.size() && f.fin && f.masked && f.opcode == opcode);
    std::string unmasked;
    ws::append_unmasked(f, unmasked);
    QV_FUZZ_CHECK(unmasked ==
                  std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    check_upgrade(text);
    // What follows an accepted head is the frame stream; anything else is read as frames too.
    ws::UpgradeResponse head;
    const size_t skip = ws::read_upgrade_response(text, head) == ws::Parse::Done ? head.head_size : 0;
    const std::span<const uint8_t> stream = rest.subspan(skip);
    QV_FUZZ_CHECK(read_stream(stream, data[0] | 1u) == read_stream(stream, 0));
    check_own_frame(stream.subspan(0, std::min<size_t>(stream.size(), 70000)), ws::kText);
    ws::FrameView f;
    ws::Failure failure;
    if (ws::read_frame(stream, f, failure) == ws::Parse::Done) {
        QV_FUZZ_CHECK(f.used <= stream.size() && f.payload.size() <= ws::kMaxPayload);
        QV_FUZZ_CHECK(f.payload.data() >= stream.data() &&
                      f.payload.data() + f.payload.size() <= stream.data() + f.used);
        if (f.opcode == ws::kClose)
            ws::parse_close_payload(
                std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()));
    }
    return 0;
}
