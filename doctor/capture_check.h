#pragma once
// Desktop capture: the backend --capture takes in this session and why, opened for one
// picture (its size, and whether it is entirely black). The portal is opened only when a
// permission is saved, or when the owner asked for the dialog (--doctor --portal): without
// either the first session would ask, and the report says so instead of waiting for it.
#include <string>

#include "capture/capture.h"
#include "doctor/findings.h"

namespace qv::doctor {

struct CaptureCheckSetup {
    std::string mode = "auto";       // --capture
    std::string display;             // --display; empty: $DISPLAY
    bool open_dialog = false;        // --portal
    std::string token_path;          // the portal's permission file
    int portal_timeout_ms = 10'000;  // with a saved permission; the dialog gets the portal's own
};

CaptureFinding check_capture(const CaptureCheckSetup& setup);

// True when every pixel of the picture is black (alpha ignored).
bool entirely_black(const CapturedFrame& frame);

}  // namespace qv::doctor
