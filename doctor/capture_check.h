#pragma once
// Desktop capture: the backend --capture takes in this session and why, opened for one
// picture (its size, and whether it is entirely black). The portal is opened only when a
// permission is saved, or when the owner asked for the dialog (--doctor --portal): without
// either the first session would ask, and the report says so instead of waiting for it.
#include <string>

#include "capture/capture.h"
#include "doctor/check.h"

namespace qv::doctor {

// Which backend --capture chooses in this session and why, and one picture.
struct CaptureFinding {
    enum class Backend : uint8_t { X11, Portal, Synthetic };
    enum class Why : uint8_t { Requested, SessionTypeWayland, SessionTypeX11, WaylandDisplay, NoWayland };
    enum class Outcome : uint8_t {
        Picture,              // a picture with content
        Black,                // a picture, entirely black (an XWayland root, a screen that is off)
        NoDisplay,            // X11 without a display name (DISPLAY unset, no --display)
        DisplayFailed,        // the X server did not let us in or did not answer
        PortalNeedsApproval,  // no saved permission: the first session shows the dialog
        PortalFailed,         // the portal conversation or its stream failed
        NoSessionBus,         // no portal reachable: no session bus, or it did not let us in
        NoPortal,             // no portal reachable: nothing on the session bus provides it
        TestPattern,          // --capture synthetic: players see the test pattern
    };
    std::string mode = "auto";  // the --capture value
    Backend backend = Backend::X11;
    Why why = Why::NoWayland;
    std::string display;  // X11: the display tried
    Outcome outcome = Outcome::Picture;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string token_path;  // the portal's permission file
    std::string bus_detail;  // NoSessionBus: libdbus's words, "" when there is no bus at all

    static constexpr const char* kKey = "capture";
    static std::string name(Lang l);
    static CaptureFinding run(const CheckInputs& in, const Report& so_far);
    Verdict verdict() const;
    std::string found(Lang l) const;
    std::string fix(Lang l) const;
    nlohmann::json facts() const;
};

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
