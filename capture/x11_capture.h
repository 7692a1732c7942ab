#pragma once
// Reads the X server's root window: one shared MIT-SHM image for the whole session when the
// server offers the extension, else a fresh XGetImage per frame.
#include <cstdint>
#include <string>

#include "capture/capture.h"

// Xlib types, kept out of every includer.
typedef struct _XDisplay Display;
struct _XImage;

namespace qv {

class X11Capture : public ICapture {
public:
    static constexpr uint32_t kMaxSide = 8192;
    static constexpr uint32_t kBlackWarnFrames = 120;

    // Empty display name: the default display from DISPLAY.
    explicit X11Capture(std::string display_name = {});
    ~X11Capture() override;
    X11Capture(const X11Capture&) = delete;
    X11Capture& operator=(const X11Capture&) = delete;

    bool init() override;
    // 0 on success; 1 when not initialised or the server gave no image (including a server
    // that has gone away).
    int capture_frame(CapturedFrame& frame) override;
    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }
    void shutdown() override;

    bool using_shm() const { return use_shm_; }
    // The System V segment under the shared image; -1 without MIT-SHM.
    int shm_segment_id() const;
    // The server's pixels already are blue, green, red, padding: rows are copied as they are.
    bool direct_copy() const { return direct_copy_; }
    uint64_t frames_captured() const { return frames_; }

private:
    struct ShmState;

    bool init_shm();
    void release_shm_segment();
    void observe_black(const CapturedFrame& frame);
    void convert(CapturedFrame& frame) const;

    std::string display_name_;
    Display* display_ = nullptr;
    unsigned long root_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    _XImage* image_ = nullptr;
    ShmState* shm_ = nullptr;  // attach record and segment while MIT-SHM is in use
    bool use_shm_ = false;
    bool direct_copy_ = false;
    uint64_t frames_ = 0;
    uint32_t black_run_ = 0;
    bool black_warned_ = false;
};

}  // namespace qv
