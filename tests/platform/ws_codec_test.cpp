#include "platform/ws_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::ws {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame as a server sends it: unmasked unless a key is given.
Bytes server_frame(uint8_t opcode, const std::string& payload, bool fin = true,
                   const uint8_t* mask = nullptr) {
    Bytes f{uint8_t((fin ? 0x80 : 0) | opcode)};
    const size_t n = payload.size();
    const uint8_t mask_bit = mask ? 0x80 : 0;
    if (n <= 125) {
        f.push_back(uint8_t(mask_bit | n));
    } else if (n <= 65535) {
        f.push_back(mask_bit | 126);
        f.push_back(uint8_t(n >> 8));
        f.push_back(uint8_t(n));
    } else {
        f.push_back(mask_bit | 127);
        for (int i = 7; i >= 0; --i) f.push_back(uint8_t(uint64_t(n) >> (8 * i)));
    }
    if (mask) f.insert(f.end(), mask, mask + 4);
    for (size_t i = 0; i < n; ++i) f.push_back(uint8_t(payload[i]) ^ (mask ? mask[i % 4] : 0));
    return f;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every event of `bytes`, fed `step` bytes at a time; `end` gets the last answer.
std::vector<Event> read_all(const Bytes& bytes, size_t step, Parse& end, Failure& failure) {
    MessageReader reader;
    std::vector<Event> events;
    end = Parse::NeedMore;
    for (size_t at = 0; at < bytes.size() && end != Parse::Invalid; at += step) {
        reader.feed(std::span<const uint8_t>(bytes).subspan(at, std::min(step, bytes.size() - at)));
        Event e;
        while ((end = reader.next(e, failure)) == Parse::Done) events.push_back(e);
    }
    return events;
}

TEST(WsFrameWriter, LengthFormsAndMasking) {
    struct Case {
        size_t n;
        Bytes length_bytes;  // byte 1 without the mask bit, then the extended length
    };
    const Case kCases[] = {
        {0, {0}},
        {125, {125}},
        {126, {126, 0x00, 0x7E}},
        {65535, {126, 0xFF, 0xFF}},
        {65536, {127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
    };
    const std::array<uint8_t, 4> mask = {0xA1, 0x00, 0x5C, 0xFF};
    for (const auto& c : kCases) {
        std::string payload(c.n, '\0');
        for (size_t i = 0; i < c.n; ++i) payload[i] = char('a' + i % 26);
        Bytes frame;
        append_frame(frame, kText, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, mask);
        ASSERT_EQ(frame.size(), 1 + c.length_bytes.size() + 4 + c.n) << c.n;
        EXPECT_EQ(frame[0], 0x81) << "FIN and text";
        EXPECT_EQ(frame[1], 0x80 | c.length_bytes[0]) << c.n;
        EXPECT_TRUE(std::equal(c.length_bytes.begin() + 1, c.length_bytes.end(), frame.begin() + 2)) << c.n;
        const size_t key_at = 1 + c.length_bytes.size();
        EXPECT_TRUE(std::equal(mask.begin(), mask.end(), frame.begin() + std::ptrdiff_t(key_at)));
        // What a server reads back is the payload again.
        FrameView view;
        Failure failure;
        ASSERT_EQ(read_frame(frame, view, failure), Parse::Done) << c.n;
        EXPECT_TRUE(view.masked);
        std::string back;
        append_unmasked(view, back);
        EXPECT_EQ(back, payload) << c.n;
        if (c.n > 4) {
            EXPECT_NE(std::string(view.payload.begin(), view.payload.end()), payload) << "masked on the wire";
        }
    }
}

TEST(WsFrameReader, EveryLengthFormWholeAndInPieces) {
    for (size_t n : {0, 1, 125, 126, 65535, 65536, 200000}) {
        std::string payload(n, 'x');
        Bytes frame = server_frame(kText, payload);
        FrameView view;
        Failure failure;
        ASSERT_EQ(read_frame(frame, view, failure), Parse::Done) << n;
        EXPECT_EQ(view.used, frame.size());
        EXPECT_EQ(view.payload.size(), n);
        EXPECT_TRUE(view.fin);
        EXPECT_EQ(view.opcode, kText);
        // Any cut short of the whole frame asks for more, never for a wrong answer.
        for (size_t cut : {size_t(0), size_t(1), size_t(2), size_t(3), frame.size() / 2, frame.size() - 1}) {
            if (cut >= frame.size()) continue;
            EXPECT_EQ(read_frame(std::span<const uint8_t>(frame).first(cut), view, failure), Parse::NeedMore)
                << n << " cut at " << cut;
        }
    }
}

TEST(WsFrameReader, OneMebibyteIsTheLargestFrame) {
    Bytes at_limit = server_frame(kText, std::string(kMaxPayload, 'y'));
    FrameView view;
    Failure failure;
    EXPECT_EQ(read_frame(at_limit, view, failure), Parse::Done);
    EXPECT_EQ(view.payload.size(), 1048576u);

    // One byte more is refused from the 10 header bytes alone, before any payload is waited for.
    Bytes over = {0x81, 127, 0, 0, 0, 0, 0, 0x10, 0x00, 0x01};
    EXPECT_EQ(read_frame(over, view, failure), Parse::Invalid);
    EXPECT_EQ(failure.close_code, 1009);
    EXPECT_EQ(failure.why, "WS frame 1048577B exceeds limit — closing");
    // A 64-bit length with its top bit set is no exception.
    Bytes huge = {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(read_frame(huge, view, failure), Parse::Invalid);
}

TEST(WsFrameReader, ClosePayloads) {
    struct Case {
        std::string payload;
        uint16_t code;
        std::string reason;
    };
    const Case kCases[] = {
        {std::string("\x0F\xA9", 2) + "replaced by another agent", 4009, "replaced by another agent"},
        {std::string("\x0F\xA9", 2), 4009, ""},
        {std::string("\x03\xE8", 2), 1000, ""},
        {"\x03", 0, ""},
        {"", 0, ""},
    };
    for (const auto& c : kCases) {
        Parse end;
        Failure failure;
        auto events = read_all(server_frame(kClose, c.payload), 1 << 20, end, failure);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, Event::Kind::Close);
        EXPECT_EQ(events[0].close_code, c.code);
        EXPECT_EQ(events[0].data, c.reason);
    }
}

TEST(WsMessageReader, FragmentsControlFramesAndOddities) {
    const uint8_t mask[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::pair<Event::Kind, std::string>> events;
    };
    const std::string ping200(200, 'p');
    const Case kCases[] = {
        {"fragments",
         concat({server_frame(kText, "he", false), server_frame(kContinuation, "l", false),
                 server_frame(kContinuation, "lo")}),
         {{Event::Kind::Message, "hello"}}},
        {"ping between fragments",
         concat({server_frame(kText, "{\"a\":", false), server_frame(kPing, ping200),
                 server_frame(kContinuation, "1}")}),
         {{Event::Kind::Ping, ping200}, {Event::Kind::Message, "{\"a\":1}"}}},
        {"stray continuation",
         concat({server_frame(kContinuation, "zz"), server_frame(kText, "ok")}),
         {{Event::Kind::StrayContinuation, ""}, {Event::Kind::Message, "ok"}}},
        {"new message mid-fragment",
         concat({server_frame(kText, "old", false), server_frame(kText, "new")}),
         {{Event::Kind::StaleFragmentDropped, ""}, {Event::Kind::Message, "new"}}},
        {"masked by the server",
         server_frame(kText, "masked text", true, mask),
         {{Event::Kind::Message, "masked text"}}},
        {"pong and unknown opcode",
         concat({server_frame(kPong, "x"), server_frame(0x3, "?"), server_frame(kText, "after")}),
         {{Event::Kind::Pong, ""}, {Event::Kind::IgnoredOpcode, ""}, {Event::Kind::Message, "after"}}},
        {"empty text", server_frame(kText, ""), {{Event::Kind::Message, ""}}},
    };
    for (const auto& c : kCases) {
        for (size_t step : {size_t(1), size_t(3), size_t(1) << 20}) {
            Parse end;
            Failure failure;
            auto events = read_all(c.stream, step, end, failure);
            EXPECT_EQ(end, Parse::NeedMore) << c.name;
            ASSERT_EQ(events.size(), c.events.size()) << c.name << " step " << step;
            for (size_t i = 0; i < events.size(); ++i) {
                EXPECT_EQ(events[i].kind, c.events[i].first) << c.name << " #" << i;
                EXPECT_EQ(events[i].data, c.events[i].second) << c.name << " #" << i;
            }
        }
    }
}

TEST(WsMessageReader, BinaryIsMarkedAndCountsEveryFrame) {
    MessageReader reader;
    Bytes stream = concat({server_frame(kBinary, "{\"type\":\"ping\"}", false), server_frame(kPing, ""),
                           server_frame(kContinuation, "")});
    reader.feed(stream);
    Event e;
    Failure f;
    ASSERT_EQ(reader.next(e, f), Parse::Done);
    EXPECT_EQ(e.kind, Event::Kind::Ping);
    ASSERT_EQ(reader.next(e, f), Parse::Done);
    EXPECT_EQ(e.kind, Event::Kind::Message);
    EXPECT_TRUE(e.binary);
    EXPECT_EQ(e.data, "{\"type\":\"ping\"}");
    EXPECT_EQ(reader.next(e, f), Parse::NeedMore);
    EXPECT_EQ(reader.frames(), 3u);
    EXPECT_FALSE(reader.mid_frame());
    reader.feed(Bytes{0x81, 0x05, 'a'});
    EXPECT_EQ(reader.next(e, f), Parse::NeedMore);
    EXPECT_TRUE(reader.mid_frame()) << "a frame that has not arrived whole";
}

TEST(WsMessageReader, ReassembledMessageOverOneMebibyteEndsTheConnection) {
    const std::string half(kMaxPayload / 2, 'h');
    Parse end;
    Failure failure;
    // Exactly 1 MiB in two fragments is a message.
    auto events = read_all(concat({server_frame(kText, half, false), server_frame(kContinuation, half)}),
                           65536, end, failure);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.size(), kMaxPayload);
    // One byte more is not.
    events = read_all(concat({server_frame(kText, half, false), server_frame(kContinuation, half + "!")}),
                      65536, end, failure);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(end, Parse::Invalid);
    EXPECT_EQ(failure.why, "fragmented message exceeds limit");
    EXPECT_EQ(failure.close_code, 1009);
}

TEST(WsUpgrade, RequestIsFixedWhateverTheHost) {
    EXPECT_EQ(upgrade_request("platform.example", "tok-1", "dGhlIHNhbXBsZSBub25jZQ=="),
              "GET /agent/connect HTTP/1.1\r\n"
              "Host: platform.example\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "agent-token: tok-1\r\n"
              "\r\n");
}

TEST(WsUpgrade, ResponseVerdicts) {
    struct Case {
        std::string head;
        bool accepted;
        bool token_rejected;
    };
    const Case kCases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", true,
         false},
        {"HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n\r\n", true, false},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false, false},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false, true},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", false, true},
        {"HTTP/1.1 500 Internal Server Error\r\nX-Why: 403\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\n\r\n", false, false},
        // "101" and "pgrade" anywhere in the head are no upgrade.
        {"HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\nX-Hint: 101 Switching Protocols\r\n\r\n",
         false, false},
        {"HTTP/1.1 200 OK\r\nX-Old: HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false,
         false},
        {"HTTP/1.1 1010 Switching\r\nUpgrade: websocket\r\n\r\n", false, false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", false, false},
        {"HTTP/1.1 101 Switching Protocols\r\nX-Upgrade: websocket\r\n\r\n", false, false},
        {"HTTP/1.1 101 Switching Protocols\r\nUPGRADE:  WebSocket \r\n\r\n", true, false},
    };
    for (const auto& c : kCases) {
        UpgradeResponse r;
        ASSERT_EQ(read_upgrade_response(c.head + "\x81\x02{}", r), Parse::Done) << c.head;
        EXPECT_EQ(r.head_size, c.head.size()) << "the frame after the head is left for the reader";
        EXPECT_EQ(r.accepted, c.accepted) << c.head;
        EXPECT_EQ(r.token_rejected, c.token_rejected) << c.head;
        EXPECT_EQ(r.status, http_status_of(c.head)) << c.head;
    }
}

TEST(WsUpgrade, HostNamesThePortUnlessItIsTheDefault) {
    struct Case {
        const char* host;
        uint16_t port;
        bool tls;
        const char* want;
    } const kCases[] = {
        {"platform.example", 80, false, "platform.example"},
        {"platform.example", 443, true, "platform.example"},
        {"platform.example", 443, false, "platform.example:443"},
        {"platform.example", 80, true, "platform.example:80"},
        {"127.0.0.1", 8080, false, "127.0.0.1:8080"},
        {"::1", 8443, true, "[::1]:8443"},
        {"[::1]", 443, true, "[::1]"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(host_header_value(c.host, c.port, c.tls), c.want) << c.host << ":" << c.port;
}

TEST(WsUpgrade, AcceptKeyAndItsHeader) {
    // The example of RFC 6455 1.3.
    EXPECT_EQ(accept_for_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    struct Case {
        const char* head;
        const char* accept;
    } const kCases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept:\t abc= \r\nUpgrade: websocket\r\n\r\n", "abc="},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", ""},
        {"HTTP/1.1 101 Switching Protocols\r\nX-Sec-WebSocket-Accept: no\r\n\r\n", ""},
    };
    for (const Case& c : kCases) {
        UpgradeResponse r;
        ASSERT_EQ(read_upgrade_response(c.head, r), Parse::Done);
        EXPECT_EQ(r.accept, c.accept) << c.head;
    }
}

TEST(WsUpgrade, TheStatusOfAnHttpAnswer) {
    struct Case {
        const char* head;
        int status;
    } const kCases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\n", 101},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", 403},
        {"HTTP/1.0 503\r\n", 503},
        {"HTTP/1.1 40", 0},
        {"SSH-2.0-OpenSSH\r\n", 0},
        {"HTTP/1.1 4x3 Odd\r\n", 0},
        {"HTTP/1.1 1010 Too long\r\n", 0},
        {"HTTP/1.1 101x\r\n", 0},
        {"HTTP/1.1 200 OK\r\nX: HTTP/1.1 101 Switching Protocols\r\n", 200},
        {"FTP/1.1 101 Switching Protocols\r\n", 0},
    };
    for (const auto& c : kCases) EXPECT_EQ(http_status_of(c.head), c.status) << c.head;
}

TEST(WsUpgrade, ResponseHeadLimit) {
    UpgradeResponse r;
    EXPECT_EQ(read_upgrade_response("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", r),
              Parse::NeedMore);
    EXPECT_EQ(read_upgrade_response(std::string(16384, 'a'), r), Parse::NeedMore);
    EXPECT_EQ(read_upgrade_response(std::string(16385, 'a'), r), Parse::Invalid);
}

}  // namespace
}  // namespace qv::ws
