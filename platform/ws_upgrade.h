#pragma once
// The WebSocket upgrade over an open Transport, the one exchange the connector and the doctor
// both make: the request with the agent token (wiped once written), the answer's head read
// within a time, and one outcome. Accepted means all of RFC 6455 4.1's client checks the agent
// relies on: status 101 exactly, "Upgrade: websocket", and the Sec-WebSocket-Accept of this
// request's key.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

class Transport;
namespace ws {
class MessageReader;
}

struct UpgradeOutcome {
    enum class Kind : uint8_t {
        Accepted,
        TokenRefused,  // 401 or 403
        Refused,       // another status (http_status)
        NotWebSocket,  // 101, but not a WebSocket upgrade the agent can trust (flaw)
        NotHttp,       // the answer has no HTTP status line, or no end of its head within 16 KiB
        NoAnswer,      // no complete head within the time (bytes_received tells whether any came)
        Closed,        // the peer closed or the link failed before the head was whole (failure)
        NotSent,       // the request could not be written (failure)
        Stopped,       // `stop` said so
    };
    enum class Flaw : uint8_t { None, NoUpgradeHeader, AcceptKeyMissing, AcceptKeyWrong };
    Kind kind = Kind::NoAnswer;
    Flaw flaw = Flaw::None;
    int http_status = 0;
    std::string head;           // the response head for a log line: without the token, at most 200 bytes
    size_t bytes_received = 0;  // of the answer so far
    size_t frame_bytes = 0;     // bytes after an accepted head, handed to the frame reader
    std::string failure;        // the transport's words (Closed, NotSent)
};

struct UpgradeRequest {
    std::string host_header;  // ws::host_header_value of the URL's host and port
    std::string_view agent_token;
    int timeout_ms = 15000;
    std::function<bool()> stop;  // asked at every wait step (at most 200 ms); empty: never
};

// Bytes that came behind an accepted head are the first frames: they go to `reader`. Every
// buffer that held the answer is wiped (a server may echo the token; the first frame may be a
// prepare_session).
UpgradeOutcome upgrade_to_websocket(Transport& transport, const UpgradeRequest& request,
                                    ws::MessageReader& reader);

}  // namespace qv
