#pragma once
// Reads the X server's root window: one shared MIT-SHM image for the whole session when the
// server offers the extension, else a fresh GetImage per frame. The per-frame request goes
// through the connection's XCB side and its reply is awaited with a deadline, so that a
// stopped or hung server costs a failed capture instead of a session that never returns;
// init gives a server kSetupWaitMs to answer, and gives up at once when the caller must stop.
// Where the server has the DAMAGE extension, a caller that accepts it is told when nothing was
// drawn since the last picture, and no picture is taken (the server's copy and ours both cost).
// The picture's timestamp is when its request went to the server: the grab is part of its age.
#include <cstdint>
#include <functional>
#include <string>

#include "capture/capture.h"

// Xlib types, kept out of every includer.
typedef struct _XDisplay Display;
struct _XImage;
struct xcb_connection_t;

namespace qv {

class X11Capture : public ICapture {
public:
    static constexpr uint32_t kMaxSide = 8192;
    static constexpr uint32_t kBlackWarnFrames = 120;
    // How long one capture waits for the server's answer; an unanswered request stays
    // outstanding and a later capture takes its answer.
    static constexpr int kReplyWaitMs = 100;
    // How long init waits for a server to answer the connection set-up and its first round
    // trips; a server that has not answered by then counts as hung.
    static constexpr int kSetupWaitMs = 2000;

    // Empty display name: the default display from DISPLAY.
    explicit X11Capture(std::string display_name = {});
    ~X11Capture() override;
    X11Capture(const X11Capture&) = delete;
    X11Capture& operator=(const X11Capture&) = delete;

    // Looked at while init waits for the server: true ends the wait, and init fails quietly.
    void set_stop_predicate(std::function<bool()> stop) { stop_ = std::move(stop); }

    bool init() override;
    // 0 on success; kCaptureFailed when not initialised, the server refused the image or did
    // not answer within kReplyWaitMs; kCaptureSourceLost once the connection is gone. The
    // first failure of a run is logged, the rest of the run is not.
    int capture_frame(CapturedFrame& frame) override;
    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }
    void shutdown() override;

    bool using_shm() const { return use_shm_; }
    // The server reports what was drawn (DAMAGE): an unchanged screen is not read again.
    bool using_damage() const { return damage_ != 0; }
    // The System V segment under the shared image; -1 without MIT-SHM.
    int shm_segment_id() const;
    // The server's pixels already are blue, green, red, padding: rows are copied as they are.
    bool direct_copy() const { return direct_copy_; }
    uint64_t frames_captured() const { return frames_; }
    // An image request the server has not answered yet.
    bool request_pending() const { return pending_; }

private:
    struct ShmState;
    enum class Reply { Image, Failed, Late, Lost };

    bool server_answers();
    bool set_up_image();
    void init_damage();
    bool screen_changed();
    bool init_shm();
    void release_shm_segment();
    bool take_first_image();
    Reply fetch_image(int wait_ms);
    Reply await_reply(void*& reply, int wait_ms);
    int fail(Reply why);
    void observe_black(const CapturedFrame& frame);
    void convert(CapturedFrame& frame) const;

    std::string display_name_;
    std::function<bool()> stop_;
    Display* display_ = nullptr;
    xcb_connection_t* xcb_ = nullptr;  // the same connection, for requests with a deadline
    unsigned long root_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    _XImage* image_ = nullptr;
    ShmState* shm_ = nullptr;  // attach record and segment while MIT-SHM is in use
    bool use_shm_ = false;
    bool direct_copy_ = false;
    uint64_t frames_ = 0;
    bool pending_ = false;
    unsigned int pending_sequence_ = 0;
    uint64_t request_us_ = 0;       // when the pending (or last) image request was sent
    unsigned long damage_ = 0;      // the DAMAGE object on the root, 0 without the extension
    int damage_event_ = 0;          // its notify event's type
    bool picture_current_ = false;  // the last capture handed out a picture and nothing was drawn since
    bool lost_ = false;
    uint32_t failed_run_ = 0;
    uint32_t black_run_ = 0;
    bool black_warned_ = false;
};

}  // namespace qv
