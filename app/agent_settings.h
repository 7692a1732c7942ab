#pragma once
// The command line turned into what each component reads: the session's settings (its capture's
// and its sound's within), the platform's (the only place the agent token is kept from here on)
// and the doctor's own. Built once at start-up from the parser's Options.
#include <string>

#include "app/options.h"
#include "doctor/doctor_settings.h"
#include "platform/platform_settings.h"
#include "session/session_settings.h"

namespace qv {

struct AgentSettings {
    SessionSettings session;
    PlatformSettings platform;
    // Standalone: the SHA-256 of the launchers' session token (a platform session gets its own).
    std::string standalone_token_sha256;
    // What --doctor reads of the command line; the places it checks are found when it runs.
    doctor::DoctorSettings doctor;
};

// Moves the token out of `options`, so that afterwards only the platform's settings hold it.
AgentSettings settings_from(Options& options);

}  // namespace qv
