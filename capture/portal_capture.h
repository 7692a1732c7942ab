#pragma once
// Wayland desktops: frames through the ScreenCast portal and PipeWire.
// Not built yet: init() fails with one ERROR line so the session reports a capture failure.
#include "capture/capture.h"

namespace qv {

class PortalCapture : public ICapture {
public:
    PortalCapture() = default;
    ~PortalCapture() override { shutdown(); }
    PortalCapture(const PortalCapture&) = delete;
    PortalCapture& operator=(const PortalCapture&) = delete;

    bool init() override;
    int capture_frame(CapturedFrame& frame) override;
    uint32_t width() const override { return 0; }
    uint32_t height() const override { return 0; }
    void shutdown() override {}
};

}  // namespace qv
