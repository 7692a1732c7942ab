#pragma once
// The session's end reason: the process flags and the launcher's request override
// whatever the frame loop left with.
#include <string>

namespace qv {

// Every reason a session ends with, as session_ended carries it to the platform; the list in
// docs/platform-mode.md is checked against kAllEndReasons. The two prefixes are followed by the
// port that could not be bound, and by the control server's code for the launcher's handshake.
namespace end_reason {
inline constexpr const char* kClientEndSession = "client_end_session";
inline constexpr const char* kSaasTerminated = "saas_terminated";
inline constexpr const char* kShutdown = "shutdown";
inline constexpr const char* kMerchantPanic = "merchant_panic";
inline constexpr const char* kDisconnect = "disconnect";
inline constexpr const char* kDisconnectTimeout = "disconnect_timeout";
inline constexpr const char* kReconnectKeyError = "reconnect_key_error";
inline constexpr const char* kCaptureFailed = "capture_failed";
inline constexpr const char* kEncoderFailed = "encoder_failed";
inline constexpr const char* kEncodeFailed = "encode_failed";
inline constexpr const char* kNoVideoKey = "no_video_key";
inline constexpr const char* kNoUdpDestination = "no_udp_dest";
inline constexpr const char* kUdpOpenFailed = "udp_open_failed";
inline constexpr const char* kBindFailedPrefix = "bind_failed:";
inline constexpr const char* kHandshakeFailedPrefix = "handshake_failed:";
inline constexpr const char* kAllEndReasons[] = {
    kClientEndSession,  kSaasTerminated,    kShutdown,      kMerchantPanic,    kDisconnect,
    kDisconnectTimeout, kReconnectKeyError, kCaptureFailed, kEncoderFailed,    kEncodeFailed,
    kNoVideoKey,        kNoUdpDestination,  kUdpOpenFailed, kBindFailedPrefix, kHandshakeFailedPrefix,
};
}  // namespace end_reason

struct EndFlags {
    bool panic = false;
    bool shutdown = false;
    bool end_requested = false;
    bool stopped_by_platform = false;
};

// `loop_reason` is empty when the launcher went away without a reconnect grace.
std::string decide_end_reason(const EndFlags& flags, const std::string& loop_reason);

}  // namespace qv
