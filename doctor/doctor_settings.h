#pragma once
// What the doctor reads: its own settings, and the session's and the platform's, which it checks
// the PC against as the agent would run with them.
#include <cstdint>
#include <string>

#include "doctor/platform_check.h"
#include "encode/encoder_choice.h"
#include "platform/platform_settings.h"
#include "session/session_settings.h"
#include "text/language.h"

namespace qv::doctor {

struct DoctorSettings {
    text::Lang lang = text::Lang::En;     // the status screen's language
    bool json = false;                    // --json: the report as one JSON object
    bool verbose = false;                 // -v: the components' own log lines on stderr
    bool open_portal_dialog = false;      // --portal
    VideoCodec codec = VideoCodec::H264;  // --codec: the encoders are tried for it
    uint32_t bitrate_kbps = 15000;        // --bitrate: the speed run's
    std::string token_sha256;             // standalone: the launchers' session token hash
    // Found by the agent's own rules by the caller.
    std::string version;
    std::string hostname;
    std::string panic_path;  // where a running agent of this user answers
    std::string log_path;
    int log_dirs_made = 0;    // missing directories at the end of log_path the agent would make
    std::string token_path;   // the portal's restore token
    PlatformTarget platform;  // --saas-url as the agent reads it
};

// What each check reads.
struct CheckInputs {
    const DoctorSettings& doctor;
    const SessionSettings& session;
    const PlatformSettings& platform;  // its token is tried by the Platform check, never copied out
};

}  // namespace qv::doctor
