#include "capture/x11_capture.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "capture/x11_server_probe.h"
#include "core/clock.h"
#include "core/log.h"

namespace qv {

struct X11Capture::ShmState {
    XShmSegmentInfo info{};
    bool server_attached = false;
};

// Defined in ThreadSanitizer builds only (x11_tsan_suppressions.cpp).
extern "C" void qv_tsan_prepare_symbolizer() __attribute__((weak));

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
// ours returns, Xlib then marks the display dead and every later request fails fast.
// capture_frame reports the loss itself, once; a connection cut at shutdown says nothing.
int report_io_error(Display*) {
    QV_LOG_DEBUG("X11Capture: Xlib saw the connection end");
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
    if (!server_answers()) return false;
    if (qv_tsan_prepare_symbolizer) qv_tsan_prepare_symbolizer();

    display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
    if (!display_) {
        QV_LOG_ERROR("X11Capture: cannot open display '%s' — use --capture synthetic for headless",
                     display_name_.c_str());
        return false;
    }
    XSetIOErrorHandler(report_io_error);
    XSetIOErrorExitHandler(display_, keep_running_on_io_error, nullptr);
    xcb_ = XGetXCBConnection(display_);
    lost_ = false;
    pending_ = false;
    failed_run_ = 0;

    bool ready = false;
    ConnectionWatch::Cut cut = ConnectionWatch::Cut::Kept;
    {
        // A server that stops now would hold the round trips below for as long as it stays
        // stopped; cut, the connection fails them at once.
        ConnectionWatch watch(ConnectionNumber(display_), kSetupWaitMs, stop_);
        ready = set_up_image() && take_first_image();
        if (ready) init_damage();
        cut = watch.cut();
    }
    if (cut != ConnectionWatch::Cut::Kept) {
        lost_ = true;
        if (cut == ConnectionWatch::Cut::Silent)
            QV_LOG_ERROR("X11Capture: the X server stopped answering during set-up (%d ms)", kSetupWaitMs);
        else
            QV_LOG_INFO("X11Capture: set-up given up — the session is ending");
        ready = false;
    }
    if (!ready) {
        shutdown();
        return false;
    }
    direct_copy_ = is_bgrx(image_);
    return true;
}

// Non-empty damage: one event when something is drawn into a clean screen, none after until the
// damage is subtracted, so a moving desktop costs an event a frame, not one per drawing.
void X11Capture::init_damage() {
    damage_ = 0;
    picture_current_ = false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(display_, &event_base, &error_base) ||
        !XDamageQueryVersion(display_, &major, &minor)) {
        QV_LOG_INFO("X11Capture: the X server has no DAMAGE extension — every frame is read, changed or not");
        return;
    }
    XErrorTrap trap;
    const Damage damage = XDamageCreate(display_, root_, XDamageReportNonEmpty);
    XSync(display_, False);
    if (trap.failed() || damage == 0) {
        QV_LOG_INFO("X11Capture: DAMAGE refused for the root window — every frame is read, changed or not");
        return;
    }
    damage_ = damage;
    damage_event_ = event_base + XDamageNotify;
    QV_LOG_INFO("X11Capture: DAMAGE %d.%d on the root window — an unchanged screen is not read again", major,
                minor);
}

// Whether anything was drawn since the last look; if so the damage is cleared before the next
// image request, which the server handles after it, so that a drawing the image misses is damage
// again.
bool X11Capture::screen_changed() {
    if (xcb_connection_has_error(xcb_)) return true;  // the image request reports the loss
    bool changed = false;
    XEvent event;
    while (XCheckTypedEvent(display_, damage_event_, &event)) changed = true;
    if (!changed) return false;
    XDamageSubtract(display_, damage_, None, None);
    XFlush(display_);  // ahead of the image request, which goes out through XCB
    return true;
}

// Xlib's own open would wait for a stopped server for ever; this asks first, with a deadline.
bool X11Capture::server_answers() {
    const auto address = x_server_address(display_name_);
    if (!address) return true;  // a name Xlib cannot use either: its open reports it
    switch (probe_x_server(*address, kSetupWaitMs, stop_)) {
        case ServerAnswer::Answered:
        case ServerAnswer::Unreachable:
            return true;
        case ServerAnswer::Silent:
            QV_LOG_ERROR("X11Capture: the X server of display '%s' has not answered a connection for %d ms",
                         display_name_.c_str(), kSetupWaitMs);
            return false;
        case ServerAnswer::Stopped:
            QV_LOG_INFO("X11Capture: set-up given up — the session is ending");
            return false;
    }
    return false;
}

bool X11Capture::set_up_image() {
    const int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    const int w = DisplayWidth(display_, screen);
    const int h = DisplayHeight(display_, screen);
    if (w <= 0 || h <= 0 || uint32_t(w) > kMaxSide || uint32_t(h) > kMaxSide) {
        QV_LOG_ERROR("X11Capture: implausible geometry %ux%u", unsigned(std::max(w, 0)),
                     unsigned(std::max(h, 0)));
        return false;
    }
    width_ = uint32_t(w);
    height_ = uint32_t(h);

    if (init_shm()) {
        QV_LOG_INFO("X11Capture: %ux%u via MIT-SHM (depth %d)", width_, height_, image_->depth);
        return true;
    }
    if (xcb_connection_has_error(xcb_)) return false;  // cut by the watch: init says why
    QV_LOG_WARN("X11Capture: MIT-SHM unavailable — falling back to XGetImage");
    XErrorTrap trap;
    image_ = XGetImage(display_, root_, 0, 0, width_, height_, AllPlanes, ZPixmap);
    if (!image_) {
        if (!xcb_connection_has_error(xcb_)) QV_LOG_ERROR("X11Capture: XGetImage probe failed");
        return false;
    }
    QV_LOG_INFO("X11Capture: %ux%u via XGetImage (depth %d)", width_, height_, image_->depth);
    return true;
}

bool X11Capture::init_shm() {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryExtension(display_) || !XShmQueryVersion(display_, &major, &minor, &pixmaps)) return false;
    // XCB learns the extension's opcode with a round trip of its own: here, not in the first capture.
    const xcb_query_extension_reply_t* shm_extension = xcb_get_extension_data(xcb_, &xcb_shm_id);
    if (!shm_extension || !shm_extension->present) return false;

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
        if (!xcb_connection_has_error(xcb_)) QV_LOG_ERROR("X11Capture: XShmAttach failed");
        release_shm_segment();
        return false;
    }
    shm_->server_attached = true;
    use_shm_ = true;
    return true;
}

void X11Capture::release_shm_segment() {
    if (!shm_) return;
    // A dead or cut connection has nothing to detach, and libXext's requests on it crash.
    if (shm_->server_attached && display_ && !lost_ && !pending_) {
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
    if (display_ && (pending_ || lost_)) {
        // A server that does not answer would hold every round trip of the cleanup below for
        // ever: cut the connection, and Xlib's requests then fail at once.
        ::shutdown(ConnectionNumber(display_), SHUT_RDWR);
        lost_ = true;
    }
    release_shm_segment();
    pending_ = false;
    if (image_) {
        XDestroyImage(image_);
        image_ = nullptr;
    }
    if (display_) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
    xcb_ = nullptr;
    direct_copy_ = false;
    damage_ = 0;  // went with the connection
    picture_current_ = false;
    if (was_open) QV_LOG_DEBUG("X11Capture: closed (%llu frames)", static_cast<unsigned long long>(frames_));
}

int X11Capture::capture_frame(CapturedFrame& frame) {
    if (!display_ || !image_) return kCaptureFailed;
    if (lost_) return kCaptureSourceLost;
    if (damage_ != 0 && !pending_) {
        const bool changed = screen_changed();
        if (!changed && picture_current_ && frame.accept_unchanged) return kCaptureUnchanged;
    }
    picture_current_ = false;
    const Reply got = fetch_image(kReplyWaitMs);
    if (got != Reply::Image) return fail(got);
    if (failed_run_ > 0) {
        QV_LOG_INFO("X11Capture: capturing again after %u failed capture(s)", failed_run_);
        failed_run_ = 0;
    }

    frame.width = width_;
    frame.height = height_;
    const size_t bytes = size_t(width_) * height_ * 4;
    // The shared image already is the picture: lending it saves a copy of every frame.
    if (frame.accept_lent && use_shm_ && direct_copy_ &&
        size_t(image_->bytes_per_line) == size_t(width_) * 4) {
        frame.lent = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image_->data), bytes);
    } else {
        frame.lent = {};
        frame.data.resize(bytes);
        convert(frame);
    }
    observe_black(frame);
    frame.timestamp = request_us_;
    picture_current_ = true;
    ++frames_;
    return 0;
}

// The first read into a fresh shared segment is the slowest of all (the server and we fault in
// every page of it): taken here, within the set-up deadline, it costs no session its first picture.
bool X11Capture::take_first_image() {
    if (!use_shm_) return true;  // the XGetImage probe was the first read
    // A refused or late first read is left for the first capture to report.
    return fetch_image(kSetupWaitMs) != Reply::Lost;
}

X11Capture::Reply X11Capture::fetch_image(int wait_ms) {
    // One request at a time: a late answer is taken by the next call instead of a new request.
    if (!pending_) {
        const auto w = uint16_t(width_), h = uint16_t(height_);
        pending_sequence_ =
            use_shm_ ? xcb_shm_get_image(xcb_, xcb_drawable_t(root_), 0, 0, w, h, ~0u,
                                         XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_shm_seg_t(shm_->info.shmseg), 0)
                           .sequence
                     : xcb_get_image(xcb_, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_drawable_t(root_), 0, 0, w, h, ~0u)
                           .sequence;
        pending_ = true;
        request_us_ = uint64_t(monotonic_us());
        xcb_flush(xcb_);
    }
    void* reply = nullptr;
    Reply got = await_reply(reply, wait_ms);
    if (got == Reply::Image && !use_shm_) {
        // Same layout as the probe image of init, which keeps the pixels between calls.
        auto* image = static_cast<xcb_get_image_reply_t*>(reply);
        const size_t bytes = size_t(image_->bytes_per_line) * height_;
        if (image->depth == image_->depth && size_t(xcb_get_image_data_length(image)) == bytes)
            std::memcpy(image_->data, xcb_get_image_data(image), bytes);
        else
            got = Reply::Failed;
    }
    std::free(reply);
    return got;
}

X11Capture::Reply X11Capture::await_reply(void*& reply, int wait_ms) {
    const int64_t deadline_us = monotonic_us() + int64_t(wait_ms) * 1000;
    const int fd = xcb_get_file_descriptor(xcb_);
    for (;;) {
        xcb_generic_error_t* error = nullptr;
        const int done = xcb_poll_for_reply(xcb_, pending_sequence_, &reply, &error);
        // A broken connection also counts as done, with neither reply nor error.
        if (xcb_connection_has_error(xcb_)) {
            std::free(reply);
            std::free(error);
            reply = nullptr;
            pending_ = false;
            return Reply::Lost;
        }
        if (done) {
            pending_ = false;
            if (error) {
                std::free(error);
                return Reply::Failed;
            }
            return reply ? Reply::Image : Reply::Failed;
        }
        const int64_t left_us = deadline_us - monotonic_us();
        if (left_us <= 0) return Reply::Late;
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, int((left_us + 999) / 1000)) < 0 && errno != EINTR) return Reply::Late;
    }
}

int X11Capture::fail(Reply why) {
    if (why == Reply::Lost) {
        lost_ = true;
        QV_LOG_ERROR("X11Capture: connection to the X server lost");
        return kCaptureSourceLost;
    }
    // One line per run of failures: at 60 frames a second a line each would drown the log.
    if (failed_run_++ == 0) {
        if (why == Reply::Late)
            QV_LOG_ERROR("X11Capture: the X server has not answered for %d ms", kReplyWaitMs);
        else
            QV_LOG_ERROR(use_shm_ ? "X11Capture: XShmGetImage failed" : "X11Capture: XGetImage failed");
    }
    return kCaptureFailed;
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
        const uint8_t* row = frame.pixels().data() + size_t(y) * width_ * 4;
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
