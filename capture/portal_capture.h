#pragma once
// Wayland desktops: the ScreenCast portal grants a monitor stream (the first time through a
// dialog someone at the machine approves; later through the saved restore token) and PipeWire
// delivers its frames on its own thread. capture_frame copies the latest one.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture.h"
#include "capture/latest_frame.h"
#include "capture/portal_messages.h"

namespace qv {

class ScreenCastPortal;
class PipeWireStream;
class RestoreTokenStore;

// How long each step may take. The defaults are what a person at the machine needs; tests
// shorten them. QV_PORTAL_TIMEOUT_MS, when set, replaces the Start wait.
struct PortalTimeouts {
    int call_ms = 30'000;  // each method call's reply
    int create_session_ms = 30'000;
    int select_sources_ms = 60'000;
    int start_with_token_ms = 20'000;
    int start_without_token_ms = 45'000;
    int first_frame_with_token_ms = 10'000;
    int first_frame_without_token_ms = 30'000;
};

class PortalCapture : public ICapture {
public:
    using StopPredicate = std::function<bool()>;

    // `stop` is asked every poll step of every wait; by default SIGINT/SIGTERM.
    explicit PortalCapture(PortalTimeouts timeouts = {}, StopPredicate stop = {});
    ~PortalCapture() override;
    PortalCapture(const PortalCapture&) = delete;
    PortalCapture& operator=(const PortalCapture&) = delete;

    // The portal conversation, the restore token, the stream; true once the first frame came.
    bool init() override;
    // 1 with empty data until a format is negotiated, then 0 with the latest frame;
    // kCaptureSourceLost once the stream ended or the desktop closed the portal session.
    int capture_frame(CapturedFrame& frame) override;
    uint32_t width() const override { return latest_.width(); }
    uint32_t height() const override { return latest_.height(); }
    // Stops PipeWire's thread and closes the bus connection, which ends the portal session.
    void shutdown() override;

    uint64_t frames_received() const { return latest_.frames_received(); }
    // Replaces the stop predicate (before init), e.g. with the session's own.
    void set_stop_predicate(StopPredicate stop);

private:
    bool run_portal(const RestoreTokenStore& store, const std::string& restore_token);
    std::string request(const char* method, const std::string& session, bool parent_window,
                        const portal::Options& options);
    std::string create_session();
    bool select_sources(const std::string& session, const std::string& restore_token);
    std::optional<portal::StartResults> start(const std::string& session, const std::string& restore_token);
    bool wait_for_first_frame(bool have_token, uint32_t node_id);
    void explain_refused_start(uint32_t code);
    void watch_the_portal_session();

    PortalTimeouts timeouts_;
    StopPredicate stop_;
    LatestFrame latest_;
    std::unique_ptr<ScreenCastPortal> portal_;
    std::unique_ptr<PipeWireStream> stream_;
};

}  // namespace qv
