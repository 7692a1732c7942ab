#pragma once
// One streaming session, from the launcher's handshake to the end of the stream.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/secret_memory.h"
#include "session/session_settings.h"
#include "session/stream_settings.h"

namespace qv {

class SaasConnector;
class LinkMemory;

// Returns the end reason ("shutdown", "client_end_session", "handshake_failed:<code>", ...).
// `duration_out` receives the whole seconds from stream start to stream end. What the launcher
// asks is lowered to `ceilings` (the platform's constraints). `link_memory` (may be null): what
// each launcher's link carried last time, read at the start and written at the end.
std::string run_session(const SessionSettings& settings, const std::string& session_id,
                        SaasConnector* connector, const SecretBytes& master_key,
                        const std::string& expected_token_sha256, const std::atomic<bool>* stop_flag,
                        std::atomic<uint32_t>* duration_out, const StreamCeilings& ceilings = {},
                        LinkMemory* link_memory = nullptr);

}  // namespace qv
