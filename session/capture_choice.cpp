#include "session/capture_choice.h"

#include "core/log.h"
#include "session/board_updates.h"

namespace qv {
namespace {

std::unique_ptr<ICapture> try_mode(const std::string& mode, const std::string& display, uint32_t width,
                                   uint32_t height, const CaptureFactory& factory) {
    // The test pattern needs no display; never hand it one.
    std::unique_ptr<ICapture> capture =
        factory(mode, mode == "synthetic" ? std::string() : display, width, height);
    if (!capture) return nullptr;
    if (!capture->init()) {
        capture->shutdown();
        return nullptr;
    }
    QV_LOG_INFO("Session: capture backend = %s", mode.c_str());
    return capture;
}

std::unique_ptr<ICapture> synthetic_fallback(const std::string& display, uint32_t width, uint32_t height,
                                             const CaptureFactory& factory) {
    QV_LOG_WARN("Session: automatic capture unavailable — falling back to synthetic");
    board_capture_failed();
    return try_mode("synthetic", display, width, height, factory);
}

}  // namespace

std::unique_ptr<ICapture> open_capture(const std::string& mode, const std::string& display, uint32_t width,
                                       uint32_t height, const CaptureFactory& factory, bool* fell_back,
                                       const std::function<bool()>& ending) {
    bool ignored = false;
    bool& degraded = fell_back ? *fell_back : ignored;
    degraded = false;
    auto over = [&] { return ending && ending(); };
    if (mode == "auto") {
        if (auto capture = try_mode("auto", display, width, height, factory)) return capture;
        if (over()) return nullptr;
        degraded = true;
        return synthetic_fallback(display, width, height, factory);
    }
    if (mode == "portal") {
        if (auto capture = try_mode("portal", display, width, height, factory)) return capture;
        if (over()) return nullptr;
        QV_LOG_WARN("Session: portal capture failed — falling back to X11");
        if (auto capture = try_mode("x11", display, width, height, factory)) return capture;
        if (over()) return nullptr;
        degraded = true;
        return synthetic_fallback(display, width, height, factory);
    }
    if (mode == "x11") return try_mode("x11", display, width, height, factory);
    return try_mode("synthetic", display, width, height, factory);
}

}  // namespace qv
