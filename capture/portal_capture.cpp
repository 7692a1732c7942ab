#include "capture/portal_capture.h"

#include <dbus/dbus.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "capture/pipewire_stream.h"
#include "capture/portal_messages.h"
#include "capture/restore_token_store.h"
#include "capture/screencast_portal.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/process_flags.h"

namespace qv {

namespace {

constexpr int kFramePollMs = 50;

}  // namespace

PortalCapture::PortalCapture(PortalTimeouts timeouts, StopPredicate stop)
    : timeouts_(timeouts), stop_(std::move(stop)) {
    if (!stop_) stop_ = [] { return shutdown_flag.load(); };
}

PortalCapture::~PortalCapture() { shutdown(); }

void PortalCapture::set_stop_predicate(StopPredicate stop) {
    if (stop) stop_ = std::move(stop);
}

bool PortalCapture::init() {
    shutdown();
    portal_ = std::make_unique<ScreenCastPortal>(timeouts_.call_ms, stop_);
    if (!portal_->open()) return false;
    const RestoreTokenStore store(
        portal::restore_token_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
    const std::string token = store.load();
    if (token.empty())
        QV_LOG_WARN(
            "PortalCapture: first run on this machine — approve the screen-share dialog once; the choice is stored in %s and reused afterwards",
            store.path().c_str());
    if (!run_portal(store, token)) {
        if (portal_->stopped()) QV_LOG_INFO("PortalCapture: stopped while waiting for the portal");
        shutdown();
        return false;
    }
    return true;
}

// CreateSession -> SelectSources -> Start -> OpenPipeWireRemote, then the stream.
bool PortalCapture::run_portal(const RestoreTokenStore& store, const std::string& token) {
    const std::string session = create_session();
    if (session.empty() || !select_sources(session, token)) return false;
    const std::optional<portal::StartResults> results = start(session, token);
    if (!results) return false;
    if (!results->restore_token.empty()) {
        if (store.save(results->restore_token))
            QV_LOG_INFO("PortalCapture: restore token saved (next sessions skip the dialog)");
        else
            QV_LOG_WARN("PortalCapture: cannot persist restore token to %s", store.path().c_str());
    }
    // A desktop that ends the cast says so on the session (the user's "stop sharing").
    portal_->watch_session(session);
    UniqueFd remote = portal_->open_pipewire_remote(session);
    if (!remote) {
        if (!portal_->stopped()) QV_LOG_ERROR("PortalCapture: OpenPipeWireRemote returned no fd");
        return false;
    }
    stream_ = std::make_unique<PipeWireStream>(latest_);
    if (!stream_->start(std::move(remote), *results->node_id)) return false;
    return wait_for_first_frame(!token.empty(), *results->node_id);
}

// A method call of the conversation: the session handle (when given), Start's empty parent
// window, the options. The request handle of the reply, or "" after an ERROR line.
std::string PortalCapture::request(const char* method, const std::string& session, bool parent_window,
                                   const portal::Options& options) {
    const std::string path = portal_->call_request(method, [&](DBusMessage* m) {
        DBusMessageIter args;
        dbus_message_iter_init_append(m, &args);
        const char* handle = session.c_str();
        const char* no_parent = "";
        return (session.empty() || dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &handle)) &&
               (!parent_window || dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &no_parent)) &&
               portal::append_options(&args, options);
    });
    if (path.empty() && !portal_->stopped())
        QV_LOG_ERROR("PortalCapture: %s returned no request handle", method);
    return path;
}

std::string PortalCapture::create_session() {
    const std::string request_token = portal::next_handle_token("qvreq_");
    const std::string session_token = portal::next_handle_token("qvsess_");
    const std::string path =
        request("CreateSession", "", false, portal::create_session_options(request_token, session_token));
    ResponseWait wait;
    if (path.empty() ||
        portal_->await_response(wait, path, timeouts_.create_session_ms) != ScreenCastPortal::Wait::Answered)
        return "";
    const std::string session = portal::session_handle_from(wait.message.get());
    if (session.empty()) QV_LOG_ERROR("PortalCapture: CreateSession did not return a session handle");
    return session;
}

bool PortalCapture::select_sources(const std::string& session, const std::string& token) {
    if (!token.empty()) QV_LOG_INFO("PortalCapture: using saved restore token");
    const std::string path =
        request("SelectSources", session, false,
                portal::select_sources_options(portal::next_handle_token("qvreq_"), token));
    ResponseWait wait;
    return !path.empty() && portal_->await_response(wait, path, timeouts_.select_sources_ms) ==
                                ScreenCastPortal::Wait::Answered;
}

// The wait that covers the permission dialog; its results name the node to stream.
std::optional<portal::StartResults> PortalCapture::start(const std::string& session,
                                                         const std::string& token) {
    const int timeout_ms =
        portal::start_timeout_ms(std::getenv("QV_PORTAL_TIMEOUT_MS"), !token.empty(),
                                 timeouts_.start_with_token_ms, timeouts_.start_without_token_ms);
    const std::string path =
        request("Start", session, true, portal::start_options(portal::next_handle_token("qvreq_")));
    if (path.empty()) return std::nullopt;
    ResponseWait wait;
    const ScreenCastPortal::Wait answer = portal_->await_response(wait, path, timeout_ms);
    if (answer == ScreenCastPortal::Wait::Refused) {
        explain_refused_start(wait.code);
        return std::nullopt;
    }
    if (answer != ScreenCastPortal::Wait::Answered) {
        if (answer != ScreenCastPortal::Wait::Stopped && token.empty())
            QV_LOG_ERROR(
                "PortalCapture: screen sharing was not approved in time. Either approve the dialog once on this machine, run an X11 session, or capture a dedicated virtual display for unattended hosts.");
        return std::nullopt;
    }
    portal::StartResults results = portal::start_results_from(wait.message.get());
    if (!results.node_id) {
        QV_LOG_ERROR("PortalCapture: Start returned no stream node");
        return std::nullopt;
    }
    return results;
}

// The portal's codes: 1 the user said no, 2 it ended another way (on a desktop whose portal
// backend could not start the cast, e.g. without a buffer format it can offer).
void PortalCapture::explain_refused_start(uint32_t code) {
    if (code == 1)
        QV_LOG_ERROR("PortalCapture: screen sharing was refused at the PC (the dialog was declined, or the permission was revoked). Approve it once on this machine, run an X11 session, or capture a dedicated virtual display for unattended hosts.");
    else
        QV_LOG_ERROR("PortalCapture: the desktop could not start the screen cast: see its portal's log");
}

bool PortalCapture::wait_for_first_frame(bool have_token, uint32_t node_id) {
    const int timeout_ms =
        have_token ? timeouts_.first_frame_with_token_ms : timeouts_.first_frame_without_token_ms;
    const int64_t deadline = monotonic_ms() + timeout_ms;
    while (!latest_.frame_arrived()) {
        if (latest_.lost()) return false;  // its ERROR line is out
        if (stop_()) {
            QV_LOG_INFO("PortalCapture: stopped while waiting for the first frame");
            return false;
        }
        if (monotonic_ms() >= deadline) {
            QV_LOG_ERROR(
                "PortalCapture: no frame arrived — screen sharing was not approved, or the compositor stopped the capture");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kFramePollMs));
    }
    QV_LOG_INFO("PortalCapture: streaming %ux%u (node=%u)", latest_.width(), latest_.height(), node_id);
    return true;
}

int PortalCapture::capture_frame(CapturedFrame& frame) {
    watch_the_portal_session();
    return latest_.copy_to(frame);
}

// On the session's thread, the one that talked to the portal: PipeWire's thread sees the stream,
// this sees the desktop ending the session.
void PortalCapture::watch_the_portal_session() {
    if (!portal_ || !stream_ || latest_.lost()) return;
    const ScreenCastPortal::SessionState state = portal_->check_session();
    if (state == ScreenCastPortal::SessionState::Closed && latest_.mark_lost())
        QV_LOG_ERROR("PortalCapture: the desktop closed the screen-cast session — the screen capture is lost");
    else if (state == ScreenCastPortal::SessionState::BusLost && latest_.mark_lost())
        QV_LOG_ERROR("PortalCapture: the session bus went away, and the screen-cast session with it — the screen capture is lost");
}

void PortalCapture::shutdown() {
    if (stream_) stream_->stop();
    stream_.reset();
    if (portal_) portal_->close();
    portal_.reset();
    latest_.clear();
}

}  // namespace qv
