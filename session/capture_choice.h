#pragma once
// Picks and initialises the capture backend for a --capture mode, with its fallbacks:
//   "auto"   -> auto, else synthetic (Capture alert raised)
//   "portal" -> portal, else x11, else synthetic (Capture alert raised)
//   "x11"    -> x11 only
//   other    -> synthetic only
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/capture.h"

namespace qv {

using CaptureFactory = std::function<std::unique_ptr<ICapture>(
    const std::string& mode, const std::string& display, uint32_t width, uint32_t height)>;

// The initialised backend, or null when every attempt failed (the caller logs and reports
// that). `width`/`height` are only a size hint, used by the synthetic pattern. `fell_back`
// (optional) tells whether the session got the synthetic stand-in instead of the desktop.
// `ending` (optional): once it is true a failed attempt is the last, since a session that is
// ending streams nothing.
std::unique_ptr<ICapture> open_capture(const std::string& mode, const std::string& display, uint32_t width,
                                       uint32_t height, const CaptureFactory& factory = make_capture,
                                       bool* fell_back = nullptr, const std::function<bool()>& ending = {});

}  // namespace qv
