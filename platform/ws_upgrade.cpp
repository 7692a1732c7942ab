#include "platform/ws_upgrade.h"

#include <sodium.h>

#include <algorithm>

#include "core/clock.h"
#include "core/secret_memory.h"
#include "platform/platform_messages.h"
#include "platform/transport.h"
#include "platform/ws_codec.h"

namespace qv {
namespace {

constexpr int kWaitStepMs = 200;
constexpr size_t kReadChunk = 2048;
constexpr size_t kLoggedHead = 200;

using Kind = UpgradeOutcome::Kind;
using Flaw = UpgradeOutcome::Flaw;

std::string new_websocket_key() {
    unsigned char nonce[16];
    randombytes_buf(nonce, sizeof nonce);
    char key[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(key, sizeof key, nonce, sizeof nonce, sodium_base64_VARIANT_ORIGINAL);
    return key;
}

bool send_request(Transport& transport, const UpgradeRequest& request, const std::string& key) {
    std::string text = ws::upgrade_request(request.host_header, request.agent_token, key);
    const bool sent = transport.write_all(text.data(), text.size());
    sodium_memzero(text.data(), text.size());  // it carries the agent token
    return sent;
}

// Reads until the head is whole; the outcome's kind is left as it is when it is.
bool read_head(Transport& transport, const UpgradeRequest& request, std::string& bytes,
               ws::UpgradeResponse& response, UpgradeOutcome& out) {
    const int64_t deadline = monotonic_ms() + request.timeout_ms;
    char chunk[kReadChunk];
    while (true) {
        const ws::Parse p = ws::read_upgrade_response(bytes, response);
        out.bytes_received = bytes.size();
        if (p == ws::Parse::Done) return true;
        if (p == ws::Parse::Invalid) {
            out.kind = Kind::NotHttp;
            return false;
        }
        if (request.stop && request.stop()) {
            out.kind = Kind::Stopped;
            return false;
        }
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            out.kind = Kind::NoAnswer;
            return false;
        }
        transport.wait_readable(int(std::min<int64_t>(left, kWaitStepMs)));
        // Asked even when the wait saw nothing: an interrupted transport then says so at once.
        const long n = transport.read_some(chunk, sizeof chunk);
        if (n == 0 || n == Transport::kFailed) {
            out.kind = Kind::Closed;
            out.failure = n == 0 ? std::string() : transport.failure();
            return false;
        }
        if (n > 0) append_wiping_old(bytes, std::string_view(chunk, size_t(n)));
        sodium_memzero(chunk, sizeof chunk);
        // Another protocol (SSH greets first) is told at once, not after the whole wait.
        if (bytes.size() >= 5 && bytes.compare(0, 5, "HTTP/") != 0) {
            out.kind = Kind::NotHttp;
            out.bytes_received = bytes.size();
            return false;
        }
    }
}

void judge(const ws::UpgradeResponse& response, const std::string& key, UpgradeOutcome& out) {
    out.http_status = response.status;
    if (response.status == 0) {
        out.kind = Kind::NotHttp;
    } else if (response.token_rejected) {
        out.kind = Kind::TokenRefused;
    } else if (response.status != 101) {
        out.kind = Kind::Refused;
    } else if (!response.accepted) {
        out.kind = Kind::NotWebSocket;
        out.flaw = Flaw::NoUpgradeHeader;
    } else if (response.accept.empty()) {
        out.kind = Kind::NotWebSocket;
        out.flaw = Flaw::AcceptKeyMissing;
    } else if (response.accept != ws::accept_for_key(key)) {
        out.kind = Kind::NotWebSocket;
        out.flaw = Flaw::AcceptKeyWrong;
    } else {
        out.kind = Kind::Accepted;
    }
}

}  // namespace

UpgradeOutcome upgrade_to_websocket(Transport& transport, const UpgradeRequest& request,
                                    ws::MessageReader& reader) {
    UpgradeOutcome out;
    const std::string key = new_websocket_key();
    if (!send_request(transport, request, key)) {
        out.kind = Kind::NotSent;
        out.failure = transport.failure();
        return out;
    }
    std::string bytes;
    ws::UpgradeResponse response;
    if (read_head(transport, request, bytes, response, out)) {
        judge(response, key, out);
        out.head = truncated(
            without_secret(std::string_view(bytes).substr(0, response.head_size), request.agent_token),
            kLoggedHead);
        if (out.kind == Kind::Accepted && bytes.size() > response.head_size) {
            out.frame_bytes = bytes.size() - response.head_size;
            reader.feed(
                {reinterpret_cast<const uint8_t*>(bytes.data()) + response.head_size, out.frame_bytes});
        }
    } else if (out.kind == Kind::NotHttp) {
        out.head = truncated(without_secret(bytes, request.agent_token), kLoggedHead);
    }
    sodium_memzero(bytes.data(), bytes.size());
    return out;
}

}  // namespace qv
