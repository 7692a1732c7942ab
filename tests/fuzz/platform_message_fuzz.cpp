// What the platform backend sends, one text message at a time: the kind follows the "type",
// every field falls back to its default instead of failing the message, a key is decoded only
// from whole, padded Base64, and backend text for the log is cut to its bound (log_msg replaces
// the control characters of every line).
#include <sodium.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/platform_messages.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace qv;

void check_truncated(std::string_view text) {
    const std::string safe = truncated(text, 64);
    QV_FUZZ_CHECK(safe.size() == std::min<size_t>(text.size(), 64));
    QV_FUZZ_CHECK(text.substr(0, safe.size()) == safe);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return sodium_init() < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const PlatformMessage m = parse_platform_message(text);
    check_truncated(text);
    check_truncated(m.type);
    switch (m.kind) {
        case PlatformMessage::Kind::InvalidJson:
            break;
        case PlatformMessage::Kind::Ping:
            QV_FUZZ_CHECK(m.type == "ping");
            break;
        case PlatformMessage::Kind::PrepareSession:
            QV_FUZZ_CHECK(m.type == "prepare_session");
            check_truncated(m.prepare.session_id);
            break;
        case PlatformMessage::Kind::TerminateSession:
            QV_FUZZ_CHECK(m.type == "terminate_session");
            check_truncated(m.reason);
            break;
        case PlatformMessage::Kind::Unhandled:
            QV_FUZZ_CHECK(m.type != "ping" && m.type != "prepare_session" && m.type != "terminate_session");
            break;
    }
    // A decoded key encodes back to the very text it came from (whole, padded Base64 only).
    const SecretBytes key = decode_base64_key(text);
    if (!key.empty()) {
        std::string back(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(back.data(), back.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
        back.resize(back.size() - 1);
        QV_FUZZ_CHECK(back == text);
    }
    return 0;
}
