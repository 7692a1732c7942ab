#include "capture/capture.h"

#include <cstdlib>
#include <cstring>

#include "capture/portal_capture.h"
#include "capture/synthetic_capture.h"
#include "capture/x11_capture.h"

namespace qv {

namespace {

bool wayland_session() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && std::strcmp(type, "wayland") == 0) return true;
    if (type && std::strcmp(type, "x11") == 0) return false;
    const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
    return wayland_display && wayland_display[0] != '\0';
}

}  // namespace

std::unique_ptr<ICapture> make_capture(const std::string& mode, const std::string& display,
                                       uint32_t width, uint32_t height) {
    if (mode == "synthetic") return std::make_unique<SyntheticCapture>(width, height);
    if (mode == "portal") return std::make_unique<PortalCapture>();
    if (mode == "auto" && wayland_session()) return std::make_unique<PortalCapture>();
    return std::make_unique<X11Capture>(display);
}

}  // namespace qv
