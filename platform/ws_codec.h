#pragma once
// The WebSocket wire (RFC 6455, version 13) as the agent speaks it, client side only, as pure
// functions over bytes: no sockets, no clocks, no globals, so tables and fuzzers drive them.
//
// A frame:
//   byte 0      FIN (bit 7), three reserved bits, opcode (bits 0-3)
//   byte 1      MASK (bit 7), length code (bits 0-6):
//                 0..125 the payload length; 126: a 16-bit length follows; 127: a 64-bit one
//   2 or 8      the extended length, big-endian (only for codes 126 and 127)
//   4           the masking key, only when MASK is set (the agent always masks; servers do not)
//   payload     byte i XOR-ed with key[i % 4] when masked
//
// The upgrade: the agent sends a fixed GET request with its token header; the server's answer
// is accepted when its status line says 101, its Upgrade header says websocket and its
// Sec-WebSocket-Accept is the one the key asks for (RFC 6455 4.1; ws_upgrade.h does the whole
// exchange).
//
// What a prepare_session brought (the master key) is wiped from the reader's buffers as soon
// as a frame has been read, and no buffer is freed before it is wiped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::ws {

inline constexpr size_t kMaxPayload = 1048576;        // one frame, and one reassembled message
inline constexpr size_t kMaxPongPayload = 125;        // a pong carries at most this much of the ping
inline constexpr size_t kMaxUpgradeResponse = 16384;  // response head bytes without its empty line
inline constexpr uint16_t kCloseMessageTooBig = 1009;

enum Opcode : uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

// What an incremental reader answers: a complete item, "need more bytes", or a fault that
// ends the connection.
enum class Parse { Done, NeedMore, Invalid };

struct Failure {
    std::string why;          // for the log, without the component name
    uint16_t close_code = 0;  // the close code to send before closing
};

struct FrameView {
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    std::array<uint8_t, 4> mask{};
    std::span<const uint8_t> payload;  // as on the wire: still masked when `masked`
    size_t used = 0;                   // bytes of the whole frame
};

// One frame at the start of `in`. The length is checked against `max_payload` as soon as the
// header is complete, before any payload is waited for.
Parse read_frame(std::span<const uint8_t> in, FrameView& out, Failure& failure,
                 size_t max_payload = kMaxPayload);

// The frame's payload with the mask removed, appended to `out`.
void append_unmasked(const FrameView& frame, std::string& out);

// One final, masked frame (the agent never fragments), appended to `out`.
void append_frame(std::vector<uint8_t>& out, uint8_t opcode, std::span<const uint8_t> payload,
                  const std::array<uint8_t, 4>& mask);

struct CloseInfo {
    uint16_t code = 0;  // 0: no code in the frame
    std::string reason;
};
CloseInfo parse_close_payload(std::string_view payload);

// The upgrade request: fixed lines, each ended by CR LF, then an empty line. `host` is the Host
// header's value (host_header_value); `key` is the 24-character Base64 of 16 random bytes.
std::string upgrade_request(std::string_view host, std::string_view agent_token, std::string_view key);

// The Host header for a URL's host and port: the port is named when it is not the scheme's
// default (RFC 9112 3.2), and an IPv6 address is put in brackets.
std::string host_header_value(std::string_view host, uint16_t port, bool tls);

// The Sec-WebSocket-Accept a server must answer `key` with: Base64 of the SHA-1 of the key and
// the protocol's GUID.
std::string accept_for_key(std::string_view key);

// The status code of an HTTP response's status line ("HTTP/1.1 403 Forbidden" gives 403): three
// digits after "HTTP/x.y "; 0 when the text starts with anything else.
int http_status_of(std::string_view head);

struct UpgradeResponse {
    size_t head_size = 0;  // bytes up to and including the empty line; the rest is frame data
    int status = 0;        // the status line's code; 0: no HTTP response
    bool accepted = false;        // status 101 with "Upgrade: websocket" (any letter case)
    bool token_rejected = false;  // status 401 or 403: the platform refused the agent token
    std::string accept;           // the Sec-WebSocket-Accept header's value, "" when absent
};
// The server's answer to the upgrade, collected so far. NeedMore until the empty line arrives;
// Invalid once more than kMaxUpgradeResponse bytes came without it.
Parse read_upgrade_response(std::string_view bytes, UpgradeResponse& out);

// What a server's frame stream carries, frame by frame, with fragments put together.
struct Event {
    enum class Kind {
        Message,               // data: the text (or binary bytes), `binary` set for opcode 2
        Ping,                  // data: the ping payload
        Pong,                  // ignored by the agent
        Close,                 // close_code, data: the reason
        StrayContinuation,     // a continuation without a message being collected: dropped
        StaleFragmentDropped,  // a new data frame while collecting: the old fragments dropped
        IgnoredOpcode,         // opcode: an unknown opcode, dropped
    };
    Kind kind = Kind::Message;
    std::string data;
    bool binary = false;
    uint16_t close_code = 0;
    uint8_t opcode = 0;
};

// The incremental reader of one connection: feed it what arrived, take events until NeedMore.
// After Invalid the connection must end.
class MessageReader {
public:
    void feed(std::span<const uint8_t> bytes);
    Parse next(Event& event, Failure& failure);

    // Bytes of a frame that has not arrived whole are waiting.
    bool mid_frame() const { return read_ < buffer_.size(); }
    // Complete frames read so far, control frames and fragments included.
    uint64_t frames() const { return frames_; }

private:
    // Wipes the frame of `frame_bytes` that ends at read_; frees the buffer once all is read.
    void wipe_consumed(size_t frame_bytes);
    // Turns one complete frame into events (none for a fragment that only starts a message).
    bool handle_frame(const FrameView& frame, Failure& failure);
    bool handle_data_frame(const FrameView& frame, Failure& failure);
    void append_fragment(const FrameView& frame);

    std::vector<uint8_t> buffer_;
    size_t read_ = 0;
    std::string fragment_;
    bool fragment_active_ = false;
    bool fragment_binary_ = false;
    uint64_t frames_ = 0;
    std::deque<Event> ready_;  // one frame can give two events (a notice, then the message)
};

}  // namespace qv::ws
