// The launcher's first line: only the bytes before the first LF count, at most 16383 of them.
// Checks: the parser's verdict agrees with the type it read, a refused token never passes, the
// media destination is one of the two addresses the handshake knows, and error texts carry no
// echo of the line (it may hold the token).
#include <string>
#include <string_view>

#include "control/control_messages.h"
#include "control/tcp_control_server.h"
#include "control/udp_destination.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace qv;

// SHA-256 of "s3cret" (in capitals, which must match too): the only token the server accepts.
constexpr const char* kTokenHash = "1EC1C26B50D5D3C58D9583181AF8076655FE00756BF7285940BA3670F99FCBA0";

void check_destination(const std::string& tcp_peer, const std::string& reported) {
    const std::string kept = normalise_udp_ip(tcp_peer, reported);
    QV_FUZZ_CHECK(kept == reported || kept == tcp_peer);
    // A public address other than the peer's is never kept: it would aim the stream elsewhere.
    if (!kept.empty() && kept != tcp_peer) QV_FUZZ_CHECK(is_private_ip(kept));
    const std::string dest = choose_udp_destination(kept, tcp_peer);
    QV_FUZZ_CHECK(dest == kept || dest == tcp_peer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view line = input.substr(0, input.find('\n'));
    if (line.size() > TcpControlServer::kMaxAuthBytes) return 0;  // refused before it is parsed

    AuthRequest auth;
    std::string error;
    switch (parse_auth_message(line, auth, error)) {
        case AuthParse::JsonError:
            QV_FUZZ_CHECK(!error.empty());
            QV_FUZZ_CHECK(error.find("last read") == std::string::npos);
            for (char c : auth.token) QV_FUZZ_CHECK(c == 0);  // a token read before the error is wiped
            return 0;
        case AuthParse::NotAuth:
            QV_FUZZ_CHECK(auth.type != "auth");
            for (unsigned char c : log_excerpt(auth.type)) QV_FUZZ_CHECK(c >= 0x20 && c != 0x7f);
            return 0;
        case AuthParse::Ok:
            break;
    }
    QV_FUZZ_CHECK(auth.type == "auth");
    for (const char* peer : {"192.168.1.5", "203.0.113.9", ""}) check_destination(peer, auth.udp_ip);

    TcpControlServer server;
    server.expected_token_sha256 = kTokenHash;
    QV_FUZZ_CHECK(server.verify_token(auth.token) == (auth.token == "s3cret"));
    return 0;
}
