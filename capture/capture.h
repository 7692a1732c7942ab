#pragma once
// One interface for every desktop capture backend; the session pulls BGRA pictures through it.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv {

// A tightly packed BGRA picture: 4 bytes per pixel (blue, green, red, alpha), rows top to
// bottom, stride = width * 4.
struct CapturedFrame {
    std::vector<uint8_t> data;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t timestamp = 0;  // monotonic microseconds when taken; 0 when the backend gives none

    // Set by a caller that reads only pixels() and ignores alpha (the encoder): a backend may
    // then lend its own buffer instead of copying the picture into `data`.
    bool accept_lent = false;
    // Set by a caller that keeps the last picture it was given in this frame (the frame loop):
    // a backend that knows nothing on the screen changed since then may answer
    // kCaptureUnchanged instead of taking the same picture again.
    bool accept_unchanged = false;
    // The backend's own pixels (same layout, alpha undefined), valid until its next
    // capture_frame or shutdown; empty when the picture is in `data`.
    std::span<const uint8_t> lent;
    std::span<const uint8_t> pixels() const { return lent.empty() ? std::span<const uint8_t>(data) : lent; }
};

// capture_frame statuses besides 0.
inline constexpr int kCaptureFailed = 1;      // no picture this time; a later call may work
inline constexpr int kCaptureSourceLost = 2;  // the source is gone for good (the X server died)
// Nothing changed since the last picture (only for a frame that accepts it): none was taken, the
// frame is left as it was, and its lent pixels, if any, still hold that picture.
inline constexpr int kCaptureUnchanged = 3;

// Backends are owned by whoever called make_capture and are used from one thread.
class ICapture {
public:
    virtual ~ICapture() = default;
    // Connects and learns the geometry. A failed init leaves the backend shut down.
    virtual bool init() = 0;
    // 0 when a picture was written into `frame`; non-zero (kCaptureFailed, kCaptureSourceLost,
    // kCaptureUnchanged) when none was taken (the frame then keeps its previous content). Never
    // blocks for long on an unresponsive source.
    virtual int capture_frame(CapturedFrame& frame) = 0;
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    // Releases resources; safe to call more than once.
    virtual void shutdown() {}
};

// What --capture auto takes in this session, and which variable decided it.
enum class AutoCaptureReason : uint8_t {
    SessionTypeWayland,  // XDG_SESSION_TYPE is "wayland"
    SessionTypeX11,      // XDG_SESSION_TYPE is "x11"
    WaylandDisplay,      // no (known) session type, WAYLAND_DISPLAY set
    NoWayland,           // neither: X11
};
struct AutoCapture {
    bool portal = false;  // else X11
    AutoCaptureReason reason = AutoCaptureReason::NoWayland;
};
// The rule of "auto" over the two variables (nullptr = unset).
AutoCapture auto_capture_choice(const char* session_type, const char* wayland_display);
// The same over this process's environment.
AutoCapture auto_capture_choice();

// Picks the backend for a --capture mode:
//   "synthetic" -> SyntheticCapture(width, height)
//   "portal"    -> PortalCapture
//   "auto"      -> XDG_SESSION_TYPE "wayland" -> portal, "x11" -> X11; otherwise portal when
//                  WAYLAND_DISPLAY is set and not empty, else X11
//   anything else (including "X11") -> X11Capture(display)
// Only constructs; the caller calls init() and handles its failure.
std::unique_ptr<ICapture> make_capture(const std::string& mode, const std::string& display,
                                       uint32_t width, uint32_t height);

}  // namespace qv
