// The control reader after the handshake: LF framing with the 8192-byte line limit, then each
// line parsed as a control message. The first input byte picks how the rest is cut into reads
// (as TCP may deliver it); the framer must give the same lines and the same oversized lengths
// as for one single read, and never hold more than a line and a read.
#include <string>
#include <string_view>
#include <vector>

#include "control/control_messages.h"
#include "control/line_framer.h"
#include "control/tcp_control_server.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace qv;

constexpr size_t kMaxLine = TcpControlServer::kMaxControlLine;
constexpr size_t kReadChunk = TcpControlServer::kReadChunk;

struct Event {
    bool oversized;
    std::string line;  // the line, or its length as text when oversized
    bool operator==(const Event&) const = default;
};

std::vector<Event> frame(std::string_view stream, uint32_t cut_seed) {
    std::vector<Event> events;
    LineFramer framer(kMaxLine);
    const LineFramer::LineFn on_line = [&](std::string_view line) {
        QV_FUZZ_CHECK(!line.empty() && line.size() <= kMaxLine);
        QV_FUZZ_CHECK(line.find('\n') == std::string_view::npos);
        events.push_back({false, std::string(line)});
    };
    const LineFramer::OversizedFn on_oversized = [&](size_t length) {
        QV_FUZZ_CHECK(length > kMaxLine);
        events.push_back({true, std::to_string(length)});
    };
    uint32_t state = cut_seed;
    for (size_t at = 0; at < stream.size();) {
        size_t n = stream.size() - at;
        if (cut_seed != 0) {
            state = state * 1103515245u + 12345u;
            n = std::min(n, size_t(1 + (state >> 8) % kReadChunk));
        }
        framer.feed(stream.data() + at, n, on_line, on_oversized);
        QV_FUZZ_CHECK(framer.buffered() <= kMaxLine + n);
        at += n;
    }
    return events;
}

void check_message(const std::string& line) {
    ControlMessage msg;
    std::string error;
    if (!parse_control_message(line, msg, error)) {
        QV_FUZZ_CHECK(!error.empty());
        return;
    }
    switch (msg.kind) {
        case ControlKind::Ignored:
            QV_FUZZ_CHECK(msg.type.empty());
            break;
        case ControlKind::Stats:
            QV_FUZZ_CHECK(msg.type == "stats");
            break;
        case ControlKind::Settings:
            QV_FUZZ_CHECK(msg.type == "set_settings");
            break;
        case ControlKind::Ping: {
            QV_FUZZ_CHECK(msg.type == "ping");
            // The answer is a line the launcher can read back: {"ts":T,"type":"pong"}.
            ControlMessage pong;
            QV_FUZZ_CHECK(parse_control_message(pong_line(msg.ping_ts), pong, error));
            QV_FUZZ_CHECK(pong.kind == ControlKind::Other && pong.type == "pong");
            break;
        }
        case ControlKind::Other:
            QV_FUZZ_CHECK(!msg.type.empty() && msg.type != "stats" && msg.type != "ping" &&
                          msg.type != "set_settings");
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t cut_seed = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<Event> whole = frame(stream, 0);
    QV_FUZZ_CHECK(frame(stream, cut_seed | 1u) == whole);
    for (const Event& e : whole)
        if (!e.oversized) check_message(e.line);
    return 0;
}
