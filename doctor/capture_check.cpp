#include "doctor/capture_check.h"

#include <algorithm>
#include <cstdlib>

#include "capture/portal_capture.h"
#include "capture/restore_token_store.h"
#include "capture/screencast_portal.h"
#include "capture/x11_capture.h"
#include "core/process_flags.h"

namespace qv::doctor {
namespace {

using Outcome = CaptureFinding::Outcome;

constexpr int kReachTimeoutMs = 5000;

CaptureFinding::Why why_of(AutoCaptureReason reason) {
    switch (reason) {
        case AutoCaptureReason::SessionTypeWayland:
            return CaptureFinding::Why::SessionTypeWayland;
        case AutoCaptureReason::SessionTypeX11:
            return CaptureFinding::Why::SessionTypeX11;
        case AutoCaptureReason::WaylandDisplay:
            return CaptureFinding::Why::WaylandDisplay;
        case AutoCaptureReason::NoWayland:
            break;
    }
    return CaptureFinding::Why::NoWayland;
}

// One picture from an initialised backend: its size and whether it shows anything.
void take_picture(ICapture& capture, CaptureFinding& f, Outcome failed) {
    CapturedFrame frame;
    if (capture.capture_frame(frame) != 0) {
        f.outcome = failed;
        return;
    }
    f.width = frame.width;
    f.height = frame.height;
    f.outcome = entirely_black(frame) ? Outcome::Black : Outcome::Picture;
}

void check_x11(CaptureFinding& f) {
    if (f.display.empty()) {
        f.outcome = Outcome::NoDisplay;
        return;
    }
    X11Capture x11(f.display);
    x11.set_stop_predicate([] { return shutdown_flag.load(); });
    if (!x11.init()) {
        f.outcome = Outcome::DisplayFailed;
        return;
    }
    take_picture(x11, f, Outcome::DisplayFailed);
    x11.shutdown();
}

void check_portal(CaptureFinding& f, const CaptureCheckSetup& setup) {
    // Asked of the bus alone: without a portal no permission, saved or not, gives a picture.
    switch (reach_portal(std::min(setup.portal_timeout_ms, kReachTimeoutMs), f.bus_detail)) {
        case PortalReach::NoBus:
            f.outcome = Outcome::NoSessionBus;
            return;
        case PortalReach::NoPortal:
            f.outcome = Outcome::NoPortal;
            return;
        case PortalReach::Reachable:
            break;
    }
    const bool saved = !RestoreTokenStore(setup.token_path).load().empty();
    if (!saved && !setup.open_dialog) {
        f.outcome = Outcome::PortalNeedsApproval;
        return;
    }
    PortalTimeouts timeouts;
    if (saved && !setup.open_dialog) {
        // A saved permission answers at once; one that no longer does must not hold the report.
        timeouts.call_ms = timeouts.create_session_ms = timeouts.select_sources_ms = setup.portal_timeout_ms;
        timeouts.start_with_token_ms = timeouts.first_frame_with_token_ms = setup.portal_timeout_ms;
    }
    PortalCapture portal(timeouts);
    if (!portal.init()) {
        f.outcome = Outcome::PortalFailed;
        return;
    }
    take_picture(portal, f, Outcome::PortalFailed);
    portal.shutdown();
}

}  // namespace

bool entirely_black(const CapturedFrame& frame) {
    const auto pixels = frame.pixels();
    for (size_t i = 0; i + 3 < pixels.size(); i += 4)
        if (pixels[i] | pixels[i + 1] | pixels[i + 2]) return false;
    return true;
}

CaptureFinding check_capture(const CaptureCheckSetup& setup) {
    CaptureFinding f;
    f.mode = setup.mode;
    f.token_path = setup.token_path;
    f.why = CaptureFinding::Why::Requested;
    if (setup.mode == "synthetic") {
        f.backend = CaptureFinding::Backend::Synthetic;
        f.outcome = Outcome::TestPattern;
        return f;
    }
    bool portal = setup.mode == "portal";
    if (setup.mode == "auto") {
        const AutoCapture choice = auto_capture_choice();
        portal = choice.portal;
        f.why = why_of(choice.reason);
    }
    if (portal) {
        f.backend = CaptureFinding::Backend::Portal;
        check_portal(f, setup);
        return f;
    }
    f.backend = CaptureFinding::Backend::X11;
    f.display = setup.display;
    if (f.display.empty()) {
        const char* env = std::getenv("DISPLAY");
        f.display = env ? env : "";
    }
    check_x11(f);
    return f;
}

}  // namespace qv::doctor
