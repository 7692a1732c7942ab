#include "capture/capture.h"

#include <cstdlib>
#include <cstring>

#include "capture/portal_capture.h"
#include "capture/synthetic_capture.h"
#include "capture/x11_capture.h"

namespace qv {

AutoCapture auto_capture_choice(const char* type, const char* wayland_display) {
    if (type && std::strcmp(type, "wayland") == 0) return {true, AutoCaptureReason::SessionTypeWayland};
    if (type && std::strcmp(type, "x11") == 0) return {false, AutoCaptureReason::SessionTypeX11};
    if (wayland_display && wayland_display[0] != '\0') return {true, AutoCaptureReason::WaylandDisplay};
    return {false, AutoCaptureReason::NoWayland};
}

AutoCapture auto_capture_choice() {
    return auto_capture_choice(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

std::unique_ptr<ICapture> make_capture(const std::string& mode, const std::string& display,
                                       uint32_t width, uint32_t height) {
    if (mode == "synthetic") return std::make_unique<SyntheticCapture>(width, height);
    if (mode == "portal") return std::make_unique<PortalCapture>();
    if (mode == "auto" && auto_capture_choice().portal) return std::make_unique<PortalCapture>();
    return std::make_unique<X11Capture>(display);
}

}  // namespace qv
