#include "platform/ws_codec.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/secret_memory.h"

namespace qv::ws {
namespace {

uint64_t load_be(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

void store_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

std::string_view status_line_of(std::string_view head) { return head.substr(0, head.find("\r\n")); }

bool same_letters_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
           });
}

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// The value of the first header line named `name` (any letter case); "" when there is none.
std::string header_value(std::string_view head, std::string_view name) {
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const size_t start = at + 2;
        const size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && same_letters_ignoring_case(trimmed(line.substr(0, colon)), name))
            return std::string(trimmed(line.substr(colon + 1)));
        at = end;
    }
    return {};
}

}  // namespace

Parse read_frame(std::span<const uint8_t> in, FrameView& out, Failure& failure, size_t max_payload) {
    if (in.size() < 2) return Parse::NeedMore;
    out.fin = (in[0] & 0x80) != 0;
    out.opcode = in[0] & 0x0F;
    out.masked = (in[1] & 0x80) != 0;
    const uint8_t code = in[1] & 0x7F;
    size_t at = 2;
    uint64_t length = code;
    if (code == 126 || code == 127) {
        const int bytes = code == 126 ? 2 : 8;
        if (in.size() < at + bytes) return Parse::NeedMore;
        length = load_be(in.data() + at, bytes);
        at += bytes;
    }
    if (length > max_payload) {
        failure.why = "WS frame " + std::to_string(length) + "B exceeds limit — closing";
        failure.close_code = kCloseMessageTooBig;
        return Parse::Invalid;
    }
    if (out.masked) {
        if (in.size() < at + 4) return Parse::NeedMore;
        std::memcpy(out.mask.data(), in.data() + at, 4);
        at += 4;
    }
    if (in.size() - at < length) return Parse::NeedMore;
    out.payload = in.subspan(at, size_t(length));
    out.used = at + size_t(length);
    return Parse::Done;
}

void append_unmasked(const FrameView& frame, std::string& out) {
    const size_t start = out.size();
    out.append(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
    if (!frame.masked) return;
    for (size_t i = 0; i < frame.payload.size(); ++i)
        out[start + i] = char(out[start + i] ^ frame.mask[i % 4]);
}

void append_frame(std::vector<uint8_t>& out, uint8_t opcode, std::span<const uint8_t> payload,
                  const std::array<uint8_t, 4>& mask) {
    const size_t n = payload.size();
    out.push_back(uint8_t(0x80 | (opcode & 0x0F)));
    if (n <= 125) {
        out.push_back(uint8_t(0x80 | n));
    } else if (n <= 65535) {
        out.push_back(0x80 | 126);
        store_be(out, n, 2);
    } else {
        out.push_back(0x80 | 127);
        store_be(out, n, 8);
    }
    out.insert(out.end(), mask.begin(), mask.end());
    const size_t start = out.size();
    out.resize(start + n);
    for (size_t i = 0; i < n; ++i) out[start + i] = payload[i] ^ mask[i % 4];
}

CloseInfo parse_close_payload(std::string_view payload) {
    CloseInfo info;
    if (payload.size() < 2) return info;
    info.code = uint16_t((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
    info.reason = std::string(payload.substr(2));
    return info;
}

std::string upgrade_request(std::string_view host, std::string_view agent_token, std::string_view key) {
    std::string r;
    r.reserve(160 + host.size() + agent_token.size());
    r += "GET /agent/connect HTTP/1.1\r\n";
    r += "Host: ";
    r += host;
    r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    r += key;
    r += "\r\nSec-WebSocket-Version: 13\r\nagent-token: ";
    r += agent_token;
    r += "\r\n\r\n";
    return r;
}

std::string host_header_value(std::string_view host, uint16_t port, bool tls) {
    std::string value;
    const bool bare_ipv6 = host.find(':') != std::string_view::npos && host.front() != '[';
    if (bare_ipv6) value += '[';
    value += host;
    if (bare_ipv6) value += ']';
    if (port != (tls ? 443 : 80)) {
        value += ':';
        value += std::to_string(port);
    }
    return value;
}

std::string accept_for_key(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string text = std::string(key) + std::string(kGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &digest_size, EVP_sha1(), nullptr) != 1) return {};
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(base64, digest, int(digest_size));
    return std::string(reinterpret_cast<const char*>(base64), size_t(n));
}

Parse read_upgrade_response(std::string_view bytes, UpgradeResponse& out) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return bytes.size() > kMaxUpgradeResponse ? Parse::Invalid : Parse::NeedMore;
    out.head_size = end + 4;
    const std::string_view head = bytes.substr(0, out.head_size);
    out.status = http_status_of(status_line_of(head));
    out.accepted =
        out.status == 101 && same_letters_ignoring_case(header_value(head, "Upgrade"), "websocket");
    out.token_rejected = out.status == 401 || out.status == 403;
    out.accept = header_value(head, "Sec-WebSocket-Accept");
    return Parse::Done;
}

int http_status_of(std::string_view head) {
    // "HTTP/1.1 403 Forbidden": the version, one space, three digits, then a space or the end.
    const std::string_view line = status_line_of(head);
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/") return 0;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    int status = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
    }
    const bool ends_there = line.size() == space + 4 || line[space + 4] == ' ';
    return ends_there ? status : 0;
}

void MessageReader::feed(std::span<const uint8_t> bytes) {
    // Consumed bytes go first, so the buffer holds at most one frame and what follows it.
    if (read_ > 0) {
        const size_t left = buffer_.size() - read_;
        std::memmove(buffer_.data(), buffer_.data() + read_, left);
        wipe_memory(buffer_.data() + left, buffer_.size() - left);
        buffer_.resize(left);
        read_ = 0;
    }
    append_wiping_old(buffer_, bytes);
}

void MessageReader::wipe_consumed(size_t frame_bytes) {
    // Only the frame just read: the frames before it were wiped when they were read.
    wipe_memory(buffer_.data() + read_ - frame_bytes, frame_bytes);
    if (read_ == buffer_.size()) {
        buffer_.clear();
        read_ = 0;
    }
}

Parse MessageReader::next(Event& event, Failure& failure) {
    while (ready_.empty()) {
        FrameView frame;
        Parse p = read_frame(std::span<const uint8_t>(buffer_).subspan(read_), frame, failure);
        if (p != Parse::Done) return p;
        ++frames_;
        const bool ok = handle_frame(frame, failure);
        read_ += frame.used;
        wipe_consumed(frame.used);
        if (!ok) return Parse::Invalid;
    }
    event = std::move(ready_.front());
    ready_.pop_front();
    return Parse::Done;
}

bool MessageReader::handle_frame(const FrameView& frame, Failure& failure) {
    Event e;
    switch (frame.opcode) {
        case kContinuation:
        case kText:
        case kBinary:
            return handle_data_frame(frame, failure);
        case kClose: {
            std::string payload;
            append_unmasked(frame, payload);
            CloseInfo close = parse_close_payload(payload);
            e.kind = Event::Kind::Close;
            e.close_code = close.code;
            e.data = std::move(close.reason);
            break;
        }
        case kPing:
            e.kind = Event::Kind::Ping;
            append_unmasked(frame, e.data);
            break;
        case kPong:
            e.kind = Event::Kind::Pong;
            break;
        default:
            e.kind = Event::Kind::IgnoredOpcode;
            e.opcode = frame.opcode;
            break;
    }
    ready_.push_back(std::move(e));
    return true;
}

bool MessageReader::handle_data_frame(const FrameView& frame, Failure& failure) {
    if (frame.opcode == kContinuation) {
        if (!fragment_active_) {
            ready_.push_back(Event{Event::Kind::StrayContinuation, {}, false, 0, frame.opcode});
            return true;
        }
        if (fragment_.size() + frame.payload.size() > kMaxPayload) {
            wipe_memory(fragment_.data(), fragment_.size());
            fragment_.clear();
            fragment_active_ = false;
            failure.why = "fragmented message exceeds limit";
            failure.close_code = kCloseMessageTooBig;
            return false;
        }
        append_fragment(frame);
        if (!frame.fin) return true;
        Event e{Event::Kind::Message, std::move(fragment_), fragment_binary_, 0, kText};
        fragment_ = std::string();
        fragment_active_ = false;
        ready_.push_back(std::move(e));
        return true;
    }
    if (fragment_active_) {
        ready_.push_back(Event{Event::Kind::StaleFragmentDropped, {}, false, 0, frame.opcode});
        wipe_memory(fragment_.data(), fragment_.size());
        fragment_.clear();
        fragment_active_ = false;
    }
    const bool binary = frame.opcode == kBinary;
    if (frame.fin) {
        Event e{Event::Kind::Message, {}, binary, 0, frame.opcode};
        append_unmasked(frame, e.data);
        ready_.push_back(std::move(e));
        return true;
    }
    fragment_active_ = true;
    fragment_binary_ = binary;
    append_fragment(frame);
    return true;
}

void MessageReader::append_fragment(const FrameView& frame) {
    std::string part;
    append_unmasked(frame, part);
    append_wiping_old(fragment_, part);
    wipe_memory(part.data(), part.size());
}

}  // namespace qv::ws
