#include "capture/portal_capture.h"

#include "core/log.h"

namespace qv {

bool PortalCapture::init() {
    QV_LOG_ERROR("PortalCapture: ScreenCast portal capture is not available in this build — use --capture x11 or --capture synthetic");
    return false;
}

int PortalCapture::capture_frame(CapturedFrame& frame) {
    frame.data.clear();
    frame.width = 0;
    frame.height = 0;
    frame.timestamp = 0;
    return 1;
}

}  // namespace qv
