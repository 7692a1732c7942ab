#include "capture/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"

namespace qv {

struct X11Capture::ShmState {
    XShmSegmentInfo info{};
    bool server_attached = false;
};

namespace {

// Xlib reports protocol errors through one process-wide handler whose default ends the
// process; while a request of ours may fail we install this trap and read the code after.
thread_local int t_x_error = 0;

int trap_x_error(Display*, XErrorEvent* event) {
    t_x_error = event->error_code ? event->error_code : 1;
    return 0;
}

class XErrorTrap {
public:
    XErrorTrap() : previous_(XSetErrorHandler(trap_x_error)) { t_x_error = 0; }
    ~XErrorTrap() { XSetErrorHandler(previous_); }
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;
    bool failed() const { return t_x_error != 0; }

private:
    XErrorHandler previous_;
};

// A lost server must not end the agent. Xlib's default I/O error handler exits the process;
// ours returns, Xlib then marks the display dead and every later request fails, which
// capture_frame reports as a failed capture.
int report_io_error(Display*) {
    QV_LOG_ERROR("X11Capture: connection to the X server lost");
    return 0;
}
void keep_running_on_io_error(Display*, void*) {}

struct ChannelScale {
    unsigned long mask = 0;
    int shift = 0;
    unsigned long max = 0;
};

ChannelScale channel_scale(unsigned long mask) {
    ChannelScale c;
    c.mask = mask;
    if (mask == 0) return c;
    c.shift = std::countr_zero(mask);
    c.max = mask >> c.shift;
    return c;
}

uint8_t channel_value(unsigned long pixel, const ChannelScale& c) {
    if (c.max == 0) return 0;
    return uint8_t((uint64_t((pixel & c.mask) >> c.shift) * 255) / c.max);
}

// Copies one row of BGRX pixels and makes them opaque (the padding byte holds garbage on
// many servers). Four pixels per step keep it at memcpy speed.
void copy_row_opaque(const uint8_t* src, uint8_t* dst, size_t pixels) {
    typedef uint32_t Quad __attribute__((vector_size(16)));
    constexpr Quad kAlpha = {0xff000000u, 0xff000000u, 0xff000000u, 0xff000000u};
    size_t x = 0;
    for (; x + 4 <= pixels; x += 4) {
        Quad quad;
        std::memcpy(&quad, src + x * 4, sizeof quad);
        quad |= kAlpha;
        std::memcpy(dst + x * 4, &quad, sizeof quad);
    }
    for (; x < pixels; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, src + x * 4, 4);
        pixel |= 0xff000000u;
        std::memcpy(dst + x * 4, &pixel, 4);
    }
}

bool is_bgrx(const XImage* image) {
    return image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
           image->green_mask == 0xff00 && image->blue_mask == 0xff && image->byte_order == LSBFirst;
}

}  // namespace

X11Capture::X11Capture(std::string display_name) : display_name_(std::move(display_name)) {}

X11Capture::~X11Capture() { shutdown(); }

int X11Capture::shm_segment_id() const { return shm_ ? shm_->info.shmid : -1; }

bool X11Capture::init() {
    shutdown();
    const char* session_type = std::getenv("XDG_SESSION_TYPE");
    if (session_type && std::strcmp(session_type, "wayland") == 0) {
        QV_LOG_WARN("X11Capture: XDG_SESSION_TYPE=wayland — X11 capture reads the XWayland root and normally yields a black frame. The stream will be black; use an X11 session or a PipeWire capture backend.");
    }

    display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
    if (!display_) {
        QV_LOG_ERROR("X11Capture: cannot open display '%s' — use --capture synthetic for headless",
                     display_name_.c_str());
        return false;
    }
    XSetIOErrorHandler(report_io_error);
    XSetIOErrorExitHandler(display_, keep_running_on_io_error, nullptr);

    const int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    const int w = DisplayWidth(display_, screen);
    const int h = DisplayHeight(display_, screen);
    if (w <= 0 || h <= 0 || uint32_t(w) > kMaxSide || uint32_t(h) > kMaxSide) {
        QV_LOG_ERROR("X11Capture: implausible geometry %ux%u", unsigned(std::max(w, 0)), unsigned(std::max(h, 0)));
        shutdown();
        return false;
    }
    width_ = uint32_t(w);
    height_ = uint32_t(h);

    if (init_shm()) {
        QV_LOG_INFO("X11Capture: %ux%u via MIT-SHM (depth %d)", width_, height_, image_->depth);
    } else {
        QV_LOG_WARN("X11Capture: MIT-SHM unavailable — falling back to XGetImage");
        XErrorTrap trap;
        image_ = XGetImage(display_, root_, 0, 0, width_, height_, AllPlanes, ZPixmap);
        if (!image_) {
            QV_LOG_ERROR("X11Capture: XGetImage probe failed");
            shutdown();
            return false;
        }
        QV_LOG_INFO("X11Capture: %ux%u via XGetImage (depth %d)", width_, height_, image_->depth);
    }
    direct_copy_ = is_bgrx(image_);
    return true;
}

bool X11Capture::init_shm() {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryExtension(display_) || !XShmQueryVersion(display_, &major, &minor, &pixmaps)) return false;

    const int screen = DefaultScreen(display_);
    shm_ = new ShmState;
    shm_->info.shmid = -1;
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), unsigned(DefaultDepth(display_, screen)),
                             ZPixmap, nullptr, &shm_->info, width_, height_);
    if (!image_) {
        release_shm_segment();
        return false;
    }
    const size_t bytes = size_t(image_->bytes_per_line) * size_t(image_->height);
    shm_->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_->info.shmid < 0) {
        release_shm_segment();
        return false;
    }
    void* address = shmat(shm_->info.shmid, nullptr, 0);
    // Marked for removal at once: the segment disappears when the last user detaches,
    // even if we are killed.
    shmctl(shm_->info.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) {
        release_shm_segment();
        return false;
    }
    shm_->info.shmaddr = static_cast<char*>(address);
    image_->data = shm_->info.shmaddr;
    shm_->info.readOnly = False;

    bool attached = false;
    {
        XErrorTrap trap;
        attached = XShmAttach(display_, &shm_->info) && XSync(display_, False) && !trap.failed();
    }
    if (!attached) {
        QV_LOG_ERROR("X11Capture: XShmAttach failed");
        release_shm_segment();
        return false;
    }
    shm_->server_attached = true;
    use_shm_ = true;
    return true;
}

void X11Capture::release_shm_segment() {
    if (!shm_) return;
    if (shm_->server_attached && display_) {
        XErrorTrap trap;
        XShmDetach(display_, &shm_->info);
        XSync(display_, False);
    }
    if (image_) {
        image_->data = nullptr;  // points into the segment, not Xlib's heap
        XDestroyImage(image_);
        image_ = nullptr;
    }
    if (shm_->info.shmaddr) shmdt(shm_->info.shmaddr);
    delete shm_;
    shm_ = nullptr;
    use_shm_ = false;
}

void X11Capture::shutdown() {
    const bool was_open = display_ != nullptr;
    release_shm_segment();
    if (image_) {
        XDestroyImage(image_);
        image_ = nullptr;
    }
    if (display_) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
    direct_copy_ = false;
    if (was_open) QV_LOG_DEBUG("X11Capture: closed (%llu frames)", static_cast<unsigned long long>(frames_));
}

int X11Capture::capture_frame(CapturedFrame& frame) {
    if (!display_ || !image_) return 1;
    if (use_shm_) {
        XErrorTrap trap;
        if (!XShmGetImage(display_, root_, image_, 0, 0, AllPlanes) || trap.failed()) {
            QV_LOG_ERROR("X11Capture: XShmGetImage failed");
            return 1;
        }
    } else {
        XImage* fresh = nullptr;
        {
            XErrorTrap trap;
            fresh = XGetImage(display_, root_, 0, 0, width_, height_, AllPlanes, ZPixmap);
            if (fresh && trap.failed()) {
                XDestroyImage(fresh);
                fresh = nullptr;
            }
        }
        if (!fresh) {
            QV_LOG_ERROR("X11Capture: XGetImage failed");
            return 1;
        }
        XDestroyImage(image_);
        image_ = fresh;
    }

    frame.data.resize(size_t(width_) * height_ * 4);
    frame.width = width_;
    frame.height = height_;
    convert(frame);
    observe_black(frame);
    frame.timestamp = uint64_t(monotonic_us());
    ++frames_;
    return 0;
}

void X11Capture::convert(CapturedFrame& frame) const {
    uint8_t* out = frame.data.data();
    if (direct_copy_) {
        const auto* image = reinterpret_cast<const uint8_t*>(image_->data);
        for (uint32_t y = 0; y < height_; ++y)
            copy_row_opaque(image + size_t(y) * size_t(image_->bytes_per_line), out + size_t(y) * width_ * 4, width_);
        return;
    }
    const ChannelScale red = channel_scale(image_->red_mask);
    const ChannelScale green = channel_scale(image_->green_mask);
    const ChannelScale blue = channel_scale(image_->blue_mask);
    for (uint32_t y = 0; y < height_; ++y) {
        uint8_t* dst = out + size_t(y) * width_ * 4;
        for (uint32_t x = 0; x < width_; ++x) {
            const unsigned long pixel = XGetPixel(image_, int(x), int(y));
            dst[x * 4 + 0] = channel_value(pixel, blue);
            dst[x * 4 + 1] = channel_value(pixel, green);
            dst[x * 4 + 2] = channel_value(pixel, red);
            dst[x * 4 + 3] = 255;
        }
    }
}

// The top-left 64x32 corner, read from the converted picture so that narrow screens and
// 16-bit servers are measured in whole pixels.
void X11Capture::observe_black(const CapturedFrame& frame) {
    const uint32_t cols = std::min<uint32_t>(64, width_);
    const uint32_t rows = std::min<uint32_t>(32, height_);
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* row = frame.data.data() + size_t(y) * width_ * 4;
        for (uint32_t x = 0; x < cols; ++x) {
            if (row[x * 4] > 8 || row[x * 4 + 1] > 8 || row[x * 4 + 2] > 8) {
                black_run_ = 0;
                black_warned_ = false;
                return;
            }
        }
    }
    ++black_run_;
    if (black_run_ == kBlackWarnFrames && !black_warned_) {
        black_warned_ = true;
        QV_LOG_WARN("X11Capture: 120 all-black frames — the X11 root has no pixels. On a Wayland session this is expected: X11 capture cannot see the desktop. Use an X11 session or a PipeWire capture backend; --capture synthetic is test-only.");
    }
}

}  // namespace qv
