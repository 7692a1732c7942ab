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

bool append_session(DBusMessageIter* args, const std::string& session) {
    const char* handle = session.c_str();
    return dbus_message_iter_append_basic(args, DBUS_TYPE_OBJECT_PATH, &handle);
}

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
            "PortalCapture: first run on this machine — approve the screen-share dialog once; the choice is "
            "stored in %s and reused afterwards",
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
    using Wait = ScreenCastPortal::Wait;
    const std::string request = portal::next_handle_token("qvreq_");
    const std::string session_token = portal::next_handle_token("qvsess_");
    std::string path = portal_->call_request("CreateSession", [&](DBusMessage* m) {
        DBusMessageIter args;
        dbus_message_iter_init_append(m, &args);
        return portal::append_options(&args, portal::create_session_options(request, session_token));
    });
    if (path.empty()) {
        if (!portal_->stopped()) QV_LOG_ERROR("PortalCapture: CreateSession returned no request handle");
        return false;
    }
    ResponseWait wait;
    if (portal_->await_response(wait, path, timeouts_.create_session_ms) != Wait::Answered) return false;
    const std::string session = portal::session_handle_from(wait.message.get());
    if (session.empty()) {
        QV_LOG_ERROR("PortalCapture: CreateSession did not return a session handle");
        return false;
    }

    if (!token.empty()) QV_LOG_INFO("PortalCapture: using saved restore token");
    const std::string select_request = portal::next_handle_token("qvreq_");
    path = portal_->call_request("SelectSources", [&](DBusMessage* m) {
        DBusMessageIter args;
        dbus_message_iter_init_append(m, &args);
        return append_session(&args, session) &&
               portal::append_options(&args, portal::select_sources_options(select_request, token));
    });
    if (path.empty()) {
        if (!portal_->stopped()) QV_LOG_ERROR("PortalCapture: SelectSources returned no request handle");
        return false;
    }
    if (portal_->await_response(wait, path, timeouts_.select_sources_ms) != Wait::Answered) return false;

    const int start_timeout =
        portal::start_timeout_ms(std::getenv("QV_PORTAL_TIMEOUT_MS"), !token.empty(),
                                 timeouts_.start_with_token_ms, timeouts_.start_without_token_ms);
    const std::string start_request = portal::next_handle_token("qvreq_");
    path = portal_->call_request("Start", [&](DBusMessage* m) {
        DBusMessageIter args;
        dbus_message_iter_init_append(m, &args);
        const char* parent_window = "";
        return append_session(&args, session) &&
               dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent_window) &&
               portal::append_options(&args, portal::start_options(start_request));
    });
    if (path.empty()) {
        if (!portal_->stopped()) QV_LOG_ERROR("PortalCapture: Start returned no request handle");
        return false;
    }
    const Wait started = portal_->await_response(wait, path, start_timeout);
    if (started != Wait::Answered) {
        if (started != Wait::Stopped && token.empty())
            QV_LOG_ERROR(
                "PortalCapture: screen sharing was not approved in time. Either approve the dialog once on "
                "this machine, run an X11 session, or capture a dedicated virtual display for unattended "
                "hosts.");
        return false;
    }
    const portal::StartResults results = portal::start_results_from(wait.message.get());
    if (!results.node_id) {
        QV_LOG_ERROR("PortalCapture: Start returned no stream node");
        return false;
    }
    if (!results.restore_token.empty()) {
        if (store.save(results.restore_token))
            QV_LOG_INFO("PortalCapture: restore token saved (next sessions skip the dialog)");
        else
            QV_LOG_WARN("PortalCapture: cannot persist restore token to %s", store.path().c_str());
    }

    UniqueFd remote = portal_->open_pipewire_remote(session);
    if (!remote) {
        if (!portal_->stopped()) QV_LOG_ERROR("PortalCapture: OpenPipeWireRemote returned no fd");
        return false;
    }
    stream_ = std::make_unique<PipeWireStream>(latest_);
    if (!stream_->start(std::move(remote), *results.node_id)) return false;
    return wait_for_first_frame(!token.empty(), *results.node_id);
}

bool PortalCapture::wait_for_first_frame(bool have_token, uint32_t node_id) {
    const int timeout_ms =
        have_token ? timeouts_.first_frame_with_token_ms : timeouts_.first_frame_without_token_ms;
    const int64_t deadline = monotonic_ms() + timeout_ms;
    while (!latest_.frame_arrived()) {
        if (stop_()) {
            QV_LOG_INFO("PortalCapture: stopped while waiting for the first frame");
            return false;
        }
        if (monotonic_ms() >= deadline) {
            QV_LOG_ERROR(
                "PortalCapture: no frame arrived — screen sharing was not approved, or the compositor "
                "stopped "
                "the capture");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kFramePollMs));
    }
    QV_LOG_INFO("PortalCapture: streaming %ux%u (node=%u)", latest_.width(), latest_.height(), node_id);
    return true;
}

int PortalCapture::capture_frame(CapturedFrame& frame) { return latest_.copy_to(frame); }

void PortalCapture::shutdown() {
    if (stream_) stream_->stop();
    stream_.reset();
    if (portal_) portal_->close();
    portal_.reset();
    latest_.clear();
}

}  // namespace qv
